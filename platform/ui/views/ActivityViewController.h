#pragma once
// The share sheet: presented modally over the screen that shares, it lists
// the items shared (texts and a link) and offers "Kopier lenke", which puts
// the link on the pasteboard "general" (system/Pasteboard.h), and "Avbryt".
// Either choice closes the sheet; the choice is kept and told to the
// completion handler once the sheet is gone.
//
//   auto sheet = std::make_shared<ActivityViewController>(
//       std::vector<ActivityItem>{std::string("Besseggen"), *URL::parse("https://tur.example.org/tur/1")});
//   sheet->setCompletionHandler([](std::optional<std::string> type, bool completed) { ... });
//   page->presentViewController(sheet, true);
//
// No other activities are offered (mail, messages and the like need
// applications this platform does not have). Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/text/URL.h"
#include "platform/ui/views/ViewController.h"

namespace platform {

class Button;

/// A thing to share: a text or a link.
using ActivityItem = std::variant<std::string, URL>;

/// The activity of "Kopier lenke".
inline constexpr std::string_view kActivityTypeCopyToPasteboard = "CopyToPasteboard";
/// The pasteboard the link goes to, and the types it is put there as.
inline constexpr std::string_view kGeneralPasteboardName = "general";
inline constexpr std::string_view kPasteboardTypeURL = "public.url";
inline constexpr std::string_view kPasteboardTypePlainText = "public.utf8-plain-text";

class ActivityViewController : public ViewController {
  PLATFORM_OBJECT(ActivityViewController)

 public:
  /// Told the chosen activity (nothing for "Avbryt") and whether it was carried out.
  using CompletionHandler = std::function<void(std::optional<std::string> activityType, bool completed)>;

  explicit ActivityViewController(std::vector<ActivityItem> items);
  ~ActivityViewController() override;

  const std::vector<ActivityItem>& activityItems() const { return items_; }
  void setCompletionHandler(CompletionHandler handler) { completion_ = std::move(handler); }

  /// The buttons in their order: "Kopier lenke" (when an item is a link), "Avbryt".
  std::vector<std::string> buttonTitles() const;
  /// Carries out the button's choice and closes the sheet, as a tap on it does.
  void pressButton(size_t index);
  /// The button on screen (after the view loaded), or null.
  std::shared_ptr<Button> button(size_t index) const;

  /// The choice made: the activity, or nothing (none yet, or "Avbryt").
  const std::optional<std::string>& chosenActivityType() const { return chosen_; }
  /// A choice was made (either button).
  bool hasChosen() const { return answered_; }

  void loadView() override;

 private:
  struct Target;
  std::optional<URL> link() const;

  std::vector<ActivityItem> items_;
  CompletionHandler completion_;
  std::optional<std::string> chosen_;
  bool answered_ = false;
  std::vector<std::shared_ptr<Target>> targets_;
  std::vector<std::shared_ptr<Button>> buttons_;
};

}  // namespace platform
