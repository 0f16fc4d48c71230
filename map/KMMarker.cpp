/*
 * Draws a point annotation as a layer whose contents are an image, and builds that image from a
 * given picture or from a hosted pin. Hosted pins go from options to a file name, which serves
 * both as the cache key and as the last part of the download address, so equal options share one
 * file. The label is a view of which only the layer is attached to the marker, and the text
 * variants all end in setLabel. Drag states are turned into an animation here, and the base class
 * learns the resulting state only when it completes.
 */
#include "map/KMMarker.h"

#include <cmath>

#include "map/KMConfiguration.h"
#include "map/KMUserAgent.h"
#include "map/internal/BlockPool.h"
#include "platform/core/Format.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Text.h"
#include "platform/layers/Transaction.h"
#include "platform/text/URL.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Screen.h"

platform::ClassInfo& KMMarker::staticClassInfo() {
  // A function-local static is built once, on first use, and links this class to its base's info.
  static platform::ClassInfo info("KMMarker", &KMMapLayer::staticClassInfo());
  return info;
}

KMMarker::KMMarker() = default;

KMMarker::KMMarker(const platform::ImagePtr& image, platform::Point anchorPoint) {
  // Set only when there is an image, so that its pixels map to the right size in points;
  // replaceUIImage doesn't touch the scale.
  if (image) setContentsScale(image->scale());
  replaceUIImage(image, anchorPoint);
}

std::shared_ptr<KMMarker> KMMarker::markerWithUIImage(const platform::ImagePtr& image, platform::Point anchorPoint) {
  // allocate_shared puts the marker and its reference counts into a single block from the pool.
  return std::allocate_shared<KMMarker>(map_detail::PoolAllocator<KMMarker>(), image, anchorPoint);
}

void KMMarker::replaceUIImage(const platform::ImagePtr& image, platform::Point anchorPoint) {
  setContents(image);
  // A null image gives empty bounds, so the marker takes up no area until it gets a picture.
  const platform::Size size = image ? image->size() : platform::Size{};
  setBounds({0, 0, size.width, size.height});
  setAnchorPoint(anchorPoint);
  // The label may reach beyond the image's bounds and would be cut off with masking on.
  setMasksToBounds(false);
}

// --- Hosted pins

namespace {

bool onRetinaScreen() { return platform::Screen::mainScreen().scale() > 1; }

std::string pinCachePath(const std::string& fileName) { return platform::Sandbox::cachesDirectory() + "/" + fileName; }

}  // namespace

std::string KMMarker::kartmapMarkerFileName(const std::optional<std::string>& symbol,
                                            const std::optional<std::string>& tintColorHex,
                                            const std::optional<std::string>& sizeString) {
  // An empty size text counts as none and gives "m", too.
  const std::string size = sizeString && !sizeString->empty() ? sizeString->substr(0, 1) : "m";
  const std::string symbolPart = symbol ? "-" + *symbol : "";
  std::string color = "+ff0000";
  if (tintColorHex) {
    std::string hex = *tintColorHex;
    std::erase(hex, '#');
    color = "+" + hex;
  }
  return platform::format("pin-%@%@%@%@.png", size, symbolPart, color, onRetinaScreen() ? "@2x" : "");
}

// Tries the cached file first, then needs a token, then downloads, stores and reads the file back.
// The caller always gets a marker, if need be without an image.
std::shared_ptr<KMMarker> KMMarker::kartmapMarker(const std::optional<std::string>& symbol,
                                                  const std::optional<std::string>& tintColorHex,
                                                  const std::optional<std::string>& sizeString) {
  const std::string fileName = kartmapMarkerFileName(symbol, tintColorHex, sizeString);
  const std::string path = pinCachePath(fileName);
  // Matches the "@2x" in the file name: the only larger variant asked for is the double one, so a
  // screen with a scale of 3 also decodes at 2.
  const double scale = onRetinaScreen() ? 2 : 1;
  const auto readPin = [&]() -> platform::ImagePtr {
    auto bytes = platform::FileManager::contentsOfFile(path);
    // A missing file and an empty one are treated alike, which is what makes a failed download be
    // tried again.
    if (!bytes || bytes->empty()) return nullptr;
    return platform::Image::imageWithData(*bytes, scale);
  };
  if (auto cached = readPin()) return std::make_shared<KMMarker>(cached);

  // Without a token there is no address to ask; the marker stays empty, as
  // after a failed download.
  const auto token = KMConfiguration::sharedInstance()->accessToken();
  if (!token) return std::make_shared<KMMarker>(nullptr);
  const std::string address = platform::format("https://%@/v4/marker/%@?access_token=%@",
                                               KMConfiguration::sharedInstance()->hostedMapHost(), fileName, *token);
  platform::Data bytes;
  if (auto url = platform::URL::parse(address)) {
    if (auto fetched = brandedDataWithContentsOfURL(*url)) bytes = *fetched;
  }
  // An empty file stands for a failed download; it holds no image, so the
  // next request fetches again.
  (void)platform::FileManager::writeFile(path, bytes, true);
  // Read from the file rather than decoded from the bytes at hand, so cached and fresh pins take
  // the same path; if the write failed, the marker has no image.
  return std::make_shared<KMMarker>(readPin());
}

std::optional<std::string> KMMarker::hexOfColor(const std::optional<platform::Color>& color) {
  // A pattern yields no components: no hex text, so the red default.
  if (!color || color->space == platform::Color::Space::Pattern) return std::nullopt;
  // The fraction is cut off, not rounded: 0.5 gives 127.5, then 127, written as "7f"; 1 gives
  // "ff".
  const auto part = [](float v) { return static_cast<unsigned long>(static_cast<long>(double(v) * 255)); };
  return platform::format("%02lx%02lx%02lx", part(color->red), part(color->green), part(color->blue));
}

std::shared_ptr<KMMarker> KMMarker::kartmapMarker(const std::optional<std::string>& symbol,
                                                  const std::optional<platform::Color>& tintColor, uint64_t size) {
  // A value other than small or large becomes medium, so an unknown size still gives a pin.
  const char* sizeString = size == kSizeSmall ? "small" : size == kSizeLarge ? "large" : "medium";
  return kartmapMarker(symbol, hexOfColor(tintColor), std::optional<std::string>(sizeString));
}

void KMMarker::clearCachedKartmapMarkers() {
  const std::string folder = platform::Sandbox::cachesDirectory();
  auto names = platform::FileManager::contentsOfDirectory(folder);
  if (!names) return;
  for (const auto& name : *names) {
    // The folder may hold other files, so both the prefix and the ending must match before
    // anything is removed. Pins of every size, colour and scale match.
    if (name.starts_with("pin-") && name.ends_with(".png")) {
      std::string path = folder;
      path += "/";
      path += name;
      platform::FileManager::removeItem(path);
    }
  }
}

// --- Labels

platform::Font KMMarker::defaultFont() { return platform::Font::systemFont(15); }

void KMMarker::changeLabelUsingText(const std::string& text) {
  changeLabelUsingText(text, defaultFont(), textForegroundColor_, textBackgroundColor_);
}

void KMMarker::changeLabelUsingText(const std::string& text, platform::Point position) {
  changeLabelUsingText(text, position, defaultFont(), textForegroundColor_, textBackgroundColor_);
}

// Works out x from the text's width and leaves the rest to the variant with a position. For a
// marker 60 wide and text 40 wide, x is 30 - 20 = 10; text wider than the marker gives a negative
// x and starts left of the image.
void KMMarker::changeLabelUsingText(const std::string& text, const platform::Font& font,
                                    const platform::Color& foreground, const platform::Color& background) {
  setTextForegroundColor(foreground);
  setTextBackgroundColor(background);
  const double width = platform::sizeWithFont(text, font).width;
  changeLabelUsingText(text, {bounds().width() / 2 - width / 2, 4}, font, foreground, background);
}

void KMMarker::changeLabelUsingText(const std::string& text, platform::Point position, const platform::Font& font,
                                    const platform::Color& foreground, const platform::Color& background) {
  // A label as large as the text with a 2-point rim, at the position.
  const platform::Size size = platform::sizeWithFont(text, font);
  // Text measuring 40 by 18 gives a label of 44 by 22. A new label is built each time instead of
  // altering the old one.
  auto label =
      std::make_shared<platform::Label>(platform::Rect{position.x, position.y, size.width + 4, size.height + 4});
  // The marker keeps the colours.
  setTextForegroundColor(foreground);
  setTextBackgroundColor(background);
  // The label's looks and text.
  label->setNumberOfLines(0);
  label->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  label->setBackgroundColor(background);
  label->setTextColor(foreground);
  label->setFont(font);
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setText(text);
  setLabel(label);
}

// The old label's layer is taken off before the new one is added, so at most one label set here is
// attached. Null removes the label, and setting the same one again changes nothing.
void KMMarker::setLabel(const platform::ViewPtr& label) {
  if (label == label_) return;
  if (label_) label_->layer()->removeFromSuperlayer();
  label_ = label;
  if (label_) addSublayer(label_->layer());
}

void KMMarker::setTextForegroundColor(const platform::Color& color) {
  textForegroundColor_ = color;
  // The text colour reaches only a real Label; another kind of view set as the label gets just the
  // background colour.
  if (auto* l = dynamic_cast<platform::Label*>(label_.get())) l->setTextColor(color);
}

void KMMarker::setTextBackgroundColor(const platform::Color& color) {
  textBackgroundColor_ = color;
  if (label_) label_->setBackgroundColor(color);
}

// Showing and hiding change both the hidden flag and the layer's attachment. The flag decides
// whether there is anything to do, so the two must change together.
void KMMarker::showLabel() {
  if (!label_ || !label_->isHidden()) return;
  addSublayer(label_->layer());
  label_->setHidden(false);
}

void KMMarker::hideLabel() {
  if (!label_ || label_->isHidden()) return;
  label_->layer()->removeFromSuperlayer();
  label_->setHidden(true);
}

void KMMarker::toggleLabel() {
  if (!label_) return;
  if (label_->isHidden()) {
    showLabel();
  } else {
    hideLabel();
  }
}

// --- Dragging

void KMMarker::setDragState(uint64_t state, bool animated) {
  const bool starting = state == kDragStateStarting;
  if (!starting && state != kDragStateCanceling && state != kDragStateEnding) {
    KMMapLayer::setDragState(state, animated);
    return;
  }
  const double scale = starting ? 1.3 : 1 / 1.3;
  // The marker must be owned by a shared pointer at this point. The weak copy lets it be released
  // during the animation, in which case the completion does nothing.
  std::weak_ptr<KMMarker> weak = std::static_pointer_cast<KMMarker>(shared_from_this());
  platform::Transaction::begin();
  // With a duration of 0 the change is immediate, yet the new state is still reported through the
  // completion block.
  platform::Transaction::setAnimationDuration(animated ? 0.3 : 0);
  platform::Transaction::setCompletionBlock([weak, starting, animated] {
    if (auto self = weak.lock())
      self->KMMapLayer::setDragState(starting ? kDragStateDragging : kDragStateNone, animated);
  });
  setOpacity(opacity() + (starting ? -0.1 : 0.1));
  setTransform(transform().scaledBy(scale, scale, 1));
  platform::Transaction::commit();
}
