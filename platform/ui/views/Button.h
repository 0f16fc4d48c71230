#pragma once
// Buttons: controls that show a title and an image (each per control
// state), over an optional background image.
//
//   auto compass = Button::buttonWithType(ButtonType::Custom);
//   compass->setImage(Image::imageWithContentsOfFile(path), kControlStateNormal);
//   compass->addTarget(mapView, &MapView::tappedHeadingCompass, kControlEventTouchUpInside);
//
// A state without a value of its own shows the normal state's. System
// buttons draw their title in the tint colour (faded while highlighted);
// info buttons (light and dark) show a circled "i" in the tint colour and
// are 22 points square.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/Image.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

namespace platform {

enum class ButtonType { Custom = 0, System = 1, DetailDisclosure = 2, InfoLight = 3, InfoDark = 4, ContactAdd = 5 };

class Button : public Control {
  PLATFORM_OBJECT(Button)

 public:
  static std::shared_ptr<Button> buttonWithType(ButtonType type);
  explicit Button(ButtonType type = ButtonType::Custom, const Rect& frame = {});

  ButtonType buttonType() const { return type_; }

  void setTitle(std::optional<std::string> title, unsigned state);
  std::optional<std::string> titleForState(unsigned state) const;
  void setTitleColor(std::optional<Color> color, unsigned state);
  std::optional<Color> titleColorForState(unsigned state) const;
  /// Replaces the plain title of the state.
  void setAttributedTitle(std::optional<AttributedString> title, unsigned state);
  std::optional<AttributedString> attributedTitleForState(unsigned state) const;
  void setImage(ImagePtr image, unsigned state);
  ImagePtr imageForState(unsigned state) const;
  void setBackgroundImage(ImagePtr image, unsigned state);
  ImagePtr backgroundImageForState(unsigned state) const;

  /// What the current state shows.
  std::optional<std::string> currentTitle() const { return titleForState(state()); }
  ImagePtr currentImage() const { return imageForState(state()); }

  const std::shared_ptr<Label>& titleLabel();
  const std::shared_ptr<ImageView>& imageView();

  Size sizeThatFits(Size size) const override;
  void layoutSubviews() override;
  void tintColorDidChange() override;

 protected:
  void stateDidChange() override;

 private:
  /// The value for the state, or the one it falls back on; nothing when none is set.
  template <class T>
  static const T* lookup(const std::map<unsigned, T>& values, unsigned state);
  void refresh(bool relayout = true);
  ImagePtr infoImage() const;

  ButtonType type_;
  std::map<unsigned, std::string> titles_;
  std::map<unsigned, Color> titleColors_;
  std::map<unsigned, AttributedString> attributedTitles_;
  std::map<unsigned, ImagePtr> images_;
  std::map<unsigned, ImagePtr> backgroundImages_;
  std::shared_ptr<Label> titleLabel_;
  std::shared_ptr<ImageView> imageView_;
  std::shared_ptr<ImageView> backgroundView_;
};

}  // namespace platform
