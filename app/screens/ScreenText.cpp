/*
 * Supplies the fonts, glyph texts, table notices, web views and alerts that screens share, and
 * runs the spinning glyph. Nothing is stored between calls here: a notice's label belongs to the
 * caller, and a spin hands its view and its question on from step to step in closures.
 */
#include "app/screens/ScreenText.h"

#include <numbers>
#include <utility>

#include "guide/Constants.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/views/IconFont.h"

namespace screens {

platform::Font namedFont(std::string_view name, double size) {
  if (auto font = platform::Font::fontWithName(name, size)) return std::move(*font);
  return platform::Font::systemFont(size);
}

platform::Font switchLabelFont(bool on) { return namedFont(on ? "Menlo-bold" : "Menlo", 12); }

platform::AttributedString iconText(std::string_view text, double size, const platform::Color& color) {
  return platform::AttributedString(text, {.font = platform::IconFont::font(size), .color = color});
}

platform::AttributedString glyph(char32_t codePoint, double size, const platform::Color& color) {
  return iconText(platform::IconFont::character(codePoint), size, color);
}

void showTableNotice(platform::TableView& table, std::shared_ptr<platform::Label>& label,
                     const std::optional<std::string>& text, double height) {
  if (!text) {
    // Only this very label is removed, so a different footer stays on the table. The label is kept
    // for the next notice.
    if (label && table.tableFooterView() == label) table.setTableFooterView(nullptr);
    return;
  }
  // Later calls change just the text; a new height has no effect on a label that exists.
  if (!label) {
    label = std::make_shared<platform::Label>(platform::Rect{0, 0, table.bounds().width(), height});
    label->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
    label->setTextAlignment(platform::TextAlignment::Center);
    label->setNumberOfLines(0);
    label->setFont(namedFont("Menlo", 12));
    label->setTextColor(Constants::COLOR_TEXT());
  }
  label->setText(*text);
  if (table.tableFooterView() != label) table.setTableFooterView(label);
}

std::shared_ptr<platform::WebView> addWebView(platform::View& parent, const platform::Rect& frame) {
  auto webView = std::make_shared<platform::WebView>(frame);
  webView->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  parent.addSubview(webView);
  return webView;
}

void releaseWebView(const std::shared_ptr<platform::WebView>& webView) {
  if (!webView) return;
  // The delegates are cleared before loading stops, so that nothing the stop sets off reaches the
  // page that is going away.
  webView->setDelegate({});
  webView->scrollView()->setDelegate({});
  webView->stopLoading();
}

void showNoContactAlert() {
  std::make_shared<platform::AlertView>(
      "Ingen kontakt med tjenesten",
      "Ysportal applikasjonen får ikke kontakt med tjenesten. Vennligst sjekk at du har internettforbindelse.",
      std::weak_ptr<platform::AlertViewDelegate>(), "OK")
      ->show();
}

void showAlert(const AlertText& alert) {
  std::make_shared<platform::AlertView>(std::string(alert.title), std::string(alert.message),
                                        std::weak_ptr<platform::AlertViewDelegate>(), "OK")
      ->show();
}

void spin(const std::weak_ptr<platform::View>& view, std::function<std::optional<bool>()> spinning, unsigned options) {
  // Compared as a whole, not as a bit: ease-out combined with another option still counts as a
  // turning step.
  const bool settling = options == platform::kViewAnimationOptionCurveEaseOut;
  platform::View::animateWithDuration(
      0.5, 0, options,
      [view, settling] {
        auto v = view.lock();
        if (!v) return;
        // A turning step adds to the current transform, so four steps make a full turn in two
        // seconds. The settling step sets an absolute value and therefore ends upright from any
        // angle.
        v->setTransform(settling ? platform::AffineTransform::identity()
                                 : v->transform().rotatedBy(std::numbers::pi / 2));
      },
      [view, spinning = std::move(spinning), settling](bool finished) {
        // An interrupted step ends the chain without asking again.
        if (!finished) return;
        const std::optional<bool> more = spinning();
        if (!more) return;
        if (*more) {
          spin(view, spinning, platform::kViewAnimationOptionCurveLinear);
        } else if (!settling) {
          // Answers of true, true, false give three quarter turns and then this settling step. A
          // further false stops there, while a true starts the turning again.
          spin(view, spinning, platform::kViewAnimationOptionCurveEaseOut);
        }
      });
}

}  // namespace screens
