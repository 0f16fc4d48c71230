#pragma once
// The front page, the root of the navigation stack: a background picture of
// the season (by the week of the year), a tagline, a prompt and an arrow
// pointing at the menu button. It performs the segues to the five main
// screens, for itself and for the side menu, and gives each of those screens
// the menu button.

#include <memory>
#include <string_view>

#include "app/shell/ORXViewController.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

class ORXFrontPageViewController : public ORXViewController {
  PLATFORM_OBJECT(ORXFrontPageViewController)

 public:
  static constexpr std::string_view kStoryboardIdentifier = "ORXFrontPageViewController";
  static constexpr std::string_view kTrackingName = "FrontPage Screen";
  static constexpr char32_t kArrowGlyph = 0xE626;
  static constexpr double kArrowAngle = -1.9634954084936207;    // -5π/8
  static constexpr double kPromptAngle = -0.17453292519943295;  // -π/18
  static constexpr double kShadeHeight = 70;

  /// The season's picture for a week of the year.
  static std::string_view seasonImageForWeek(long week);

  ORXFrontPageViewController();

  void loadView() override;
  void viewDidLoad() override;
  void prepareForSegue(platform::StoryboardSegue& segue, const platform::Value& sender) override;

  const std::shared_ptr<platform::ImageView>& backgroundImage() const { return backgroundImage_; }
  const std::shared_ptr<platform::Label>& taglineLabel() const { return taglineLabel_; }
  const std::shared_ptr<platform::Label>& promptLabel() const { return promptLabel_; }
  const std::shared_ptr<platform::Label>& arrowLabel() const { return arrowLabel_; }

 private:
  std::shared_ptr<platform::ImageView> backgroundImage_;
  std::shared_ptr<platform::Label> taglineLabel_;
  std::shared_ptr<platform::Label> promptLabel_;
  std::shared_ptr<platform::Label> arrowLabel_;
};
