/*
 * Builds a centred panel of five buttons and passes the chosen action, with the guide object, to a
 * delegate held weakly. loadView() creates the views, viewDidLoad() gives them glyphs, borders and
 * handlers, and open() refreshes the download row each time. The four action handlers hide the
 * dialog before calling the delegate, while cancel rejects it. The open button has no title of its
 * own: a label laid over it follows the button's highlighted state.
 */
#include "app/screens/ORXActionDialog.h"

#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "platform/core/Log.h"

using namespace platform;

namespace {

// Code points in Unicode's private use area, which mean something only in the icon font that draws
// them.
constexpr char32_t kOpenGlyph = 0xE626;
constexpr char32_t kMapGlyph = 0xE619;
constexpr char32_t kShareGlyph = 0xE612;
constexpr char32_t kSavedGlyph = 0xE623;
constexpr char32_t kNotSavedGlyph = 0xE616;
constexpr double kIconSize = 20;

// One row of the panel: a bordered button with its glyph on the left.
std::shared_ptr<Button> makeButton(View& panel, double top, const char* title) {
  // Rows are 40 high and start 55 apart from 15, leaving gaps of 15; the fifth ends at 275, which
  // leaves 15 below it in a panel of 290. A null title leaves the button without text.
  auto button = std::make_shared<Button>(ButtonType::Custom, Rect(15, top, panel.bounds().width() - 30, 40));
  if (title) button->setTitle(title, kControlStateNormal);
  button->setTitleColor(Constants::COLOR_TEXT(), kControlStateNormal);
  button->setTitleColor(Constants::COLOR_ANORAKK(), kControlStateHighlighted);
  button->titleLabel()->setFont(screens::namedFont("Menlo-Bold", 14));
  button->setAutoresizingMask(kAutoresizingFlexibleWidth);
  panel.addSubview(button);
  return button;
}

std::shared_ptr<Label> makeIcon(View& panel, const Button& button) {
  // The icon is the button's sibling in the panel, not its child, so it is placed from the
  // button's frame. It takes no touches, so taps on the glyph reach the button.
  const Rect f = button.frame();
  auto icon = std::make_shared<Label>(Rect(f.minX() + 6, f.minY(), 30, f.height()));
  icon->setTextAlignment(TextAlignment::Center);
  icon->setUserInteractionEnabled(false);
  panel.addSubview(icon);
  return icon;
}

}  // namespace

ClassInfo& ORXActionDialog::staticClassInfo() {
  static ClassInfo info("ORXActionDialog", &ORXDialog::staticClassInfo());
  return info;
}

ORXActionDialog::~ORXActionDialog() {
  if (observing_) highlightToken_.remove();
}

void ORXActionDialog::loadView() {
  ORXDialog::loadView();
  const Rect bounds = view()->bounds();
  constexpr double kPanelHeight = 290;
  // Centred, but never closer than 20 to the top: a view 480 high puts the panel at 95, while one
  // 320 high would give 15 and gets 20.
  auto panel = std::make_shared<View>(
      Rect(30, std::max(20.0, (bounds.height() - kPanelHeight) / 2), bounds.width() - 60, kPanelHeight));
  panel->setBackgroundColor(Color::white());
  panel->layer()->setCornerRadius(6);
  panel->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin |
                             kAutoresizingFlexibleBottomMargin);
  openButton_ = makeButton(*panel, 15, nullptr);
  mapButton_ = makeButton(*panel, 70, "Vis i kart");
  downloadButton_ = makeButton(*panel, 125, "Last ned");
  shareButton_ = makeButton(*panel, 180, "Del");
  cancelButton_ = makeButton(*panel, 235, "Avbryt");
  openIcon_ = makeIcon(*panel, *openButton_);
  mapIcon_ = makeIcon(*panel, *mapButton_);
  downloadIcon_ = makeIcon(*panel, *downloadButton_);
  shareIcon_ = makeIcon(*panel, *shareButton_);
  // The open button's title is this label, which dims while the button is held.
  hackLabel_ = std::make_shared<Label>(openButton_->frame());
  hackLabel_->setText("Vis side");
  hackLabel_->setFont(screens::namedFont("Menlo-Bold", 14));
  hackLabel_->setTextColor(Constants::COLOR_TEXT());
  hackLabel_->setTextAlignment(TextAlignment::Center);
  hackLabel_->setUserInteractionEnabled(false);
  hackLabel_->setAutoresizingMask(kAutoresizingFlexibleWidth);
  panel->addSubview(hackLabel_);
  setContentView(panel);
}

void ORXActionDialog::viewDidLoad() {
  ORXDialog::viewDidLoad();
  const Color anorakk = Constants::COLOR_ANORAKK();
  openIcon_->setAttributedText(screens::glyph(kOpenGlyph, kIconSize, anorakk));
  mapIcon_->setAttributedText(screens::glyph(kMapGlyph, kIconSize, anorakk));
  shareIcon_->setAttributedText(screens::glyph(kShareGlyph, kIconSize, anorakk));
  // The dialog owns the buttons and the buttons own their actions, so a strong pointer in an
  // action would keep the dialog alive for good.
  std::weak_ptr<ORXActionDialog> weak = std::static_pointer_cast<ORXActionDialog>(selfPointer());
  // `wire` borrows `weak` only during this method; each action stores its own copy.
  auto wire = [&weak](Button& button, void (ORXActionDialog::*action)()) {
    button.addAction(
        [weak, action](Control&) {
          if (auto dialog = weak.lock()) ((*dialog).*action)();
        },
        kControlEventTouchUpInside);
  };
  wire(*openButton_, &ORXActionDialog::openClicked);
  wire(*mapButton_, &ORXActionDialog::mapClicked);
  wire(*downloadButton_, &ORXActionDialog::downloadClicked);
  wire(*shareButton_, &ORXActionDialog::shareClicked);
  cancelButton_->addAction(
      [weak](Control&) {
        if (auto dialog = weak.lock()) dialog->reject(nullptr);
      },
      kControlEventTouchUpInside);
  for (const auto* button : {&openButton_, &mapButton_, &downloadButton_, &shareButton_, &cancelButton_}) {
    (*button)->layer()->setBorderWidth(2.0);
    (*button)->layer()->setBorderColor(Color::black());
  }
  // Guards against a second observer if the view is loaded again; the destructor removes the token
  // on the same flag.
  if (!observing_) {
    highlightToken_ = openButton_->observers().observe("highlighted", [weak](const PropertyChange&) {
      if (auto dialog = weak.lock()) dialog->openButtonHighlightChanged();
    });
    observing_ = true;
  }
  updateDownloadButton();
}

void ORXActionDialog::open(const std::shared_ptr<Object>& sender) {
  // Called for its effect: it makes the view load, so the download row exists before it is
  // updated. The update is repeated here because later openings do not load the view again, though
  // the object or its state may have changed.
  view();
  updateDownloadButton();
  ORXDialog::open(sender);
}

void ORXActionDialog::updateDownloadButton() {
  if (!isViewLoaded()) return;
  // Any state other than kNotDownloaded counts as saved, a running download included. Without an
  // object the row offers the download.
  const bool saved = poi_ && poi_->downloaded() != ORXCoreObject::kNotDownloaded;
  downloadIcon_->setAttributedText(
      screens::glyph(saved ? kSavedGlyph : kNotSavedGlyph, kIconSize, Constants::COLOR_ANORAKK()));
  downloadButton_->setTitle(saved ? "Slett" : "Last ned", kControlStateNormal);
}

void ORXActionDialog::openButtonHighlightChanged() {
  log("highlighted");
  if (openButton_->isHighlighted()) {
    hackLabel_->setAlpha(kDimmedAlpha);
    return;
  }
  // Dimming is immediate and only the return is animated. The block holds the label weakly and
  // does nothing if it is gone.
  std::weak_ptr<Label> label = hackLabel_;
  View::animateWithDuration(kUndimDuration, 0, kViewAnimationOptionCurveEaseIn, [label] {
    if (auto l = label.lock()) l->setAlpha(1.0);
  });
}

void ORXActionDialog::openClicked() {
  // Hidden first, without animation, so the dialog is already dismissed when the delegate acts. If
  // the delegate is gone, the tap only closes the dialog. The object is passed on as it is, even
  // when none is set; the three handlers below work the same way.
  hide(false);
  if (auto d = actionDelegate()) d->dialogOpenAction(*this, poi_);
}

void ORXActionDialog::mapClicked() {
  hide(false);
  if (auto d = actionDelegate()) d->dialogMapAction(*this, poi_);
}

void ORXActionDialog::downloadClicked() {
  hide(false);
  if (auto d = actionDelegate()) d->dialogDownloadAction(*this, poi_);
}

void ORXActionDialog::shareClicked() {
  hide(false);
  if (auto d = actionDelegate()) d->dialogShareAction(*this, poi_);
}
