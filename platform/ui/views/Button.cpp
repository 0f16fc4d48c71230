/*
 * Keeps titles, colours and images per control state and shows the ones that fit the current
 * state. Setters change a map and call refresh, which picks the values and pushes them into the
 * label and image views, creating these when first needed. State changes refresh as well, as do
 * tint changes on buttons that are not Custom. Layout refreshes once more without asking for
 * another layout, then centres image and title side by side over the background. Subviews can only
 * be added once a shared_ptr holds the button.
 */
#include "platform/ui/views/Button.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/Screen.h"

namespace platform {

namespace {
constexpr double kInfoSide = 22;
}  // namespace

ClassInfo& Button::staticClassInfo() {
  static ClassInfo info("Button", &Control::staticClassInfo());
  return info;
}

std::shared_ptr<Button> Button::buttonWithType(ButtonType type) { return std::make_shared<Button>(type); }

Button::Button(ButtonType type, const Rect& frame) : Control(frame), type_(type) {
  setOpaque(false);
  // Only an info button without a frame gets the default size; a frame passed in is kept.
  if ((type == ButtonType::InfoLight || type == ButtonType::InfoDark) && frame == Rect())
    setFrame({0, 0, kInfoSide, kInfoSide});
  // The title and image views come once the button is held (at its first layout).
  setNeedsLayout();
}

// Tries the exact state, then the disabled, selected and highlighted flags it contains, then
// normal. For selected plus highlighted with values only for highlighted and normal, the
// highlighted one is found; had selected a value, it would win. The pointer leads into the map, so
// it must not be used after that entry is erased.
template <class T>
const T* Button::lookup(const std::map<unsigned, T>& values, unsigned state) {
  auto it = values.find(state);
  if (it == values.end() && (state & kControlStateDisabled)) it = values.find(kControlStateDisabled);
  if (it == values.end() && (state & kControlStateSelected)) it = values.find(kControlStateSelected);
  if (it == values.end() && (state & kControlStateHighlighted)) it = values.find(kControlStateHighlighted);
  if (it == values.end()) it = values.find(kControlStateNormal);
  return it == values.end() ? nullptr : &it->second;
}

// Passing no title removes the state's entry, so the state falls back on another one again; the
// other setters work the same way.
void Button::setTitle(std::optional<std::string> title, unsigned state) {
  if (title)
    titles_[state] = *title;
  else
    titles_.erase(state);
  refresh();
}

std::optional<std::string> Button::titleForState(unsigned state) const {
  // The attributed lookup runs with its full fallback first, so an attributed title for normal
  // wins even over a plain title set for exactly this state.
  if (const auto* a = lookup(attributedTitles_, state)) return a->string();
  if (const auto* t = lookup(titles_, state)) return *t;
  return std::nullopt;
}

void Button::setTitleColor(std::optional<Color> color, unsigned state) {
  if (color)
    titleColors_[state] = *color;
  else
    titleColors_.erase(state);
  refresh();
}

std::optional<Color> Button::titleColorForState(unsigned state) const {
  if (const auto* color = lookup(titleColors_, state)) return *color;
  return std::nullopt;
}

void Button::setAttributedTitle(std::optional<AttributedString> title, unsigned state) {
  if (title)
    attributedTitles_[state] = std::move(*title);
  else
    attributedTitles_.erase(state);
  refresh();
}

std::optional<AttributedString> Button::attributedTitleForState(unsigned state) const {
  if (const auto* title = lookup(attributedTitles_, state)) return *title;
  return std::nullopt;
}

void Button::setImage(ImagePtr image, unsigned state) {
  if (image)
    images_[state] = std::move(image);
  else
    images_.erase(state);
  refresh();
}

ImagePtr Button::imageForState(unsigned state) const {
  if (const auto* image = lookup(images_, state)) return *image;
  // Reached only when no image was set for the state or its fallbacks. The picture is drawn on
  // each call with the tint of that moment, so a new tint shows after the next refresh.
  if (type_ == ButtonType::InfoLight || type_ == ButtonType::InfoDark) return infoImage();
  return nullptr;
}

void Button::setBackgroundImage(ImagePtr image, unsigned state) {
  if (image)
    backgroundImages_[state] = std::move(image);
  else
    backgroundImages_.erase(state);
  refresh();
}

ImagePtr Button::backgroundImageForState(unsigned state) const {
  const auto* image = lookup(backgroundImages_, state);
  return image ? *image : nullptr;
}

// Creates the label even when there is no title, so a caller can style it beforehand; refresh then
// decides whether it shows. Returns null while no shared_ptr holds the button, as in its
// constructor.
const std::shared_ptr<Label>& Button::titleLabel() {
  if (!titleLabel_ && !weak_from_this().expired()) {
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setFont(Font::systemFont(15));
    titleLabel_->setTextAlignment(TextAlignment::Center);
    titleLabel_->setHidden(true);
    addSubview(titleLabel_);
    refresh();
  }
  return titleLabel_;
}

const std::shared_ptr<ImageView>& Button::imageView() {
  if (!imageView_ && !weak_from_this().expired()) {
    imageView_ = std::make_shared<ImageView>();
    imageView_->setContentMode(ContentMode::Center);
    imageView_->setHidden(true);
    addSubview(imageView_);
    refresh();
  }
  return imageView_;
}

ImagePtr Button::infoImage() const {
  // A circle with an "i", in the tint colour.
  const Color tint = tintColor();
  return GraphicsContext::imageWithDrawing({kInfoSide, kInfoSide}, false, Screen::mainScreen().scale(),
                                           [&](GraphicsContext& c) {
                                             c.setStrokeColor(tint);
                                             c.setFillColor(tint);
                                             c.setLineWidth(1.5);
                                             // The circle spans 1.75 to 20.25 in the 22 point
                                             // square, leaving room for its line; dot and stem are
                                             // both centred on x = 11.
                                             c.strokeEllipseInRect({1.75, 1.75, 18.5, 18.5});
                                             c.fillEllipseInRect({9.75, 5.5, 2.5, 2.5});
                                             c.fillRect({9.9, 9.5, 2.2, 7.5});
                                           });
}

void Button::stateDidChange() { refresh(); }

void Button::tintColorDidChange() {
  // A custom button's title, image and layout do not follow the tint: moved
  // between views of other tints (as a bar's item buttons are on every push
  // and pop), it is not laid out again.
  if (type_ == ButtonType::Custom) return;
  refresh();
}

// Brings the subviews in line with the current state. While the button is not yet held it creates
// none, and the layout requested by the constructor catches up.
void Button::refresh(bool relayout) {
  // Subviews need a button held by a shared_ptr (not yet in its constructor).
  const bool held = !weak_from_this().expired();
  const unsigned s = state();
  // Looked up in place: a refresh runs at every layout and mostly finds the
  // title the label already shows.
  const AttributedString* attributed = lookup(attributedTitles_, s);
  const std::string* plain = attributed ? nullptr : lookup(titles_, s);
  const bool hasTitle = attributed || plain;
  if (hasTitle && !titleLabel_ && held) {
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setFont(Font::systemFont(15));
    titleLabel_->setTextAlignment(TextAlignment::Center);
    addSubview(titleLabel_);
  }
  if (titleLabel_) {
    if (attributed) {
      if (titleLabel_->attributedText() != *attributed) titleLabel_->setAttributedText(*attributed);
    } else {
      titleLabel_->setText(plain ? std::optional<std::string>(*plain) : std::nullopt);
      Color color = Color::white();
      if (type_ != ButtonType::Custom) color = tintColor();
      // A colour set for the state or its fallbacks wins and is never faded, so one set for normal
      // also stays unchanged while highlighted. Without one, Custom is white and other types use
      // the tint, at alpha 0.2 while highlighted.
      if (const auto* own = lookup(titleColors_, s))
        color = *own;
      else if (type_ != ButtonType::Custom && (s & kControlStateHighlighted))
        color = color.withAlphaComponent(0.2f);
      titleLabel_->setTextColor(color);
    }
    titleLabel_->setHidden(!hasTitle);
  }
  ImagePtr image = imageForState(s);
  if (image && !imageView_ && held) {
    imageView_ = std::make_shared<ImageView>();
    imageView_->setContentMode(ContentMode::Center);
    addSubview(imageView_);
  }
  // Once created, the view stays and is merely hidden when the state has no image; layout then
  // counts its size as zero.
  if (imageView_) {
    imageView_->setImage(image);
    imageView_->setHidden(!image);
  }
  ImagePtr background = backgroundImageForState(s);
  if (background && !backgroundView_ && held) {
    backgroundView_ = std::make_shared<ImageView>();
    // Index 0 keeps the background beneath title and image, even when it is set after them.
    insertSubview(backgroundView_, 0);
  }
  if (backgroundView_) {
    backgroundView_->setImage(background);
    backgroundView_->setHidden(!background);
  }
  // layoutSubviews passes false, since a request from there would make each layout ask for the
  // next.
  if (relayout) setNeedsLayout();
}

// Image and title widths add up, heights take the larger, and the background sets a minimum. An
// image of 20 x 20, a title of 50 x 18 and a background of 60 x 44 give 70 x 44.
Size Button::sizeThatFits(Size size) const {
  Size content;
  if (ImagePtr image = imageForState(state())) content = image->size();
  if (titleLabel_ && !titleLabel_->isHidden()) {
    Size t = titleLabel_->sizeThatFits(size);
    content.width += t.width;
    content.height = std::max(content.height, t.height);
  }
  if (ImagePtr background = backgroundImageForState(state())) {
    content.width = std::max(content.width, background->size().width);
    content.height = std::max(content.height, background->size().height);
  }
  return content;
}

void Button::layoutSubviews() {
  Control::layoutSubviews();
  refresh(false);
  const Rect b = bounds();
  if (backgroundView_) backgroundView_->setFrame(b);
  Size imageSize = imageView_ && !imageView_->isHidden() && imageView_->image() ? imageView_->image()->size() : Size{};
  Size titleSize = titleLabel_ && !titleLabel_->isHidden() ? titleLabel_->sizeThatFits(b.size) : Size{};
  // The image keeps its full width and the title gets what is left, never less than zero.
  titleSize.width = std::min(titleSize.width, std::max(0.0, b.width() - imageSize.width));
  const double total = imageSize.width + titleSize.width;
  // In bounds of 100 x 44, an image of 20 x 20 and a title of 50 x 18 total 70, so the image
  // starts at x = 15 and the title at 35. An image wider than the button gives a negative offset
  // and overhangs both sides evenly.
  double x = b.minX() + std::round((b.width() - total) / 2);
  if (imageView_)
    imageView_->setFrame(
        {x, b.minY() + std::round((b.height() - imageSize.height) / 2), imageSize.width, imageSize.height});
  x += imageSize.width;
  if (titleLabel_)
    titleLabel_->setFrame(
        {x, b.minY() + std::round((b.height() - titleSize.height) / 2), titleSize.width, titleSize.height});
}

}  // namespace platform
