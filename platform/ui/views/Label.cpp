#include "platform/ui/views/Label.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/internal/LabelPictures.h"

namespace platform {

ClassInfo& Label::staticClassInfo() {
  static ClassInfo info("Label", &View::staticClassInfo());
  return info;
}

Label::Label(const Rect& frame) : View(frame) {
  setUserInteractionEnabled(false);
  setOpaque(false);
  setContentMode(ContentMode::Redraw);
  setNeedsDisplay();
}

std::optional<std::string> Label::text() const {
  if (attributedText_) return attributedText_->string();
  return text_;
}

void Label::setText(std::optional<std::string> text) {
  if (text == text_ && !attributedText_) return;
  text_ = std::move(text);
  attributedText_.reset();
  setNeedsDisplay();
}

void Label::setAttributedText(std::optional<AttributedString> text) {
  // The same text again (a button refreshing its title) draws nothing new.
  if (text && attributedText_ && *text == *attributedText_) return;
  attributedText_ = std::move(text);
  text_.reset();
  setNeedsDisplay();
}

void Label::setFont(const Font& font) {
  font_ = font;
  setNeedsDisplay();
}

void Label::setTextColor(const Color& color) {
  if (color == textColor_) return;
  textColor_ = color;
  setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay();
}

void Label::setNumberOfLines(int lines) {
  numberOfLines_ = lines < 0 ? 0 : lines;
  setNeedsDisplay();
}

void Label::setLineBreakMode(LineBreakMode mode) {
  lineBreakMode_ = mode;
  setNeedsDisplay();
}

void Label::setShadowColor(std::optional<Color> color) {
  shadowColor_ = std::move(color);
  setNeedsDisplay();
}

void Label::setShadowOffset(Size offset) {
  if (!offset.isFinite()) return;
  shadowOffset_ = offset;
  setNeedsDisplay();
}

AttributedString Label::content() const {
  if (attributedText_) return *attributedText_;
  TextAttributes attributes;
  attributes.font = font_;
  attributes.color = textColor_;
  return AttributedString(text_.value_or(""), attributes);
}

Size Label::sizeThatFits(Size size) const {
  // Measured where the text is kept: an attributed text is not copied, a
  // plain one is given its attributes once.
  const AttributedString plain = attributedText_ ? AttributedString() : content();
  const AttributedString& text = attributedText_ ? *attributedText_ : plain;
  if (text.empty()) return {0, 0};
  const double width = numberOfLines_ == 1 ? 0 : size.width;
  const Size s = measureText(text, width > 0 ? width : 0, alignment_,
                             numberOfLines_ == 1 ? LineBreakMode::Clip : LineBreakMode::WordWrap, numberOfLines_);
  return {std::ceil(s.width), std::ceil(s.height)};
}

void Label::drawRect(const Rect& rect) { drawTextInRect(rect); }

void Label::drawTextInRect(const Rect& rect) {
  auto context = GraphicsContext::current();
  AttributedString text = content();
  if (!context || text.empty() || rect.width() <= 0) return;
  IconFont::noteMissingGlyphs(text);
  // One line is cut as the mode says (wrapping modes truncate its tail);
  // several lines wrap at words (at characters in that mode).
  LineBreakMode mode = lineBreakMode_;
  if (numberOfLines_ == 1) {
    if (mode == LineBreakMode::WordWrap || mode == LineBreakMode::CharWrap) mode = LineBreakMode::TruncateTail;
  } else if (mode != LineBreakMode::CharWrap) {
    mode = LineBreakMode::WordWrap;
  }
  TextLayout layout(text, rect.width(), alignment_, mode, numberOfLines_);
  const Size s = layout.size();
  // The layout aligns the lines within the width itself.
  const double x = rect.minX();
  const double y = rect.minY() + (rect.height() - s.height) / 2;
  context->saveGState();
  if (shadowColor_) context->setShadowWithColor(shadowOffset_, 0, *shadowColor_);
  context->drawText(layout, {x, y});
  context->restoreGState();
}

namespace {

// Everything a plain label's picture depends on besides its text.
struct PictureShape {
  TextAlignment alignment = TextAlignment::Left;
  int lines = 1;
  LineBreakMode mode = LineBreakMode::TruncateTail;
  std::optional<Color> shadowColor;
  Size shadowOffset;
  Rect bounds;
  double scale = 1;

  friend bool operator==(const PictureShape&, const PictureShape&) = default;
};

// A kept picture's key: its own copy of the text.
struct PictureKey {
  AttributedString text;
  PictureShape shape;
  size_t hash = 0;
};

// A label's text as it stands, looked up without a copy: the attributed
// text's runs, or the plain text set in one run of the label's font and
// colour (as content() makes it).
struct PictureProbe {
  std::string_view text;
  std::span<const AttributedString::Run> runs;  // the attributed text's
  const TextAttributes* plain = nullptr;        // else these over the whole text
  PictureShape shape;
  size_t hash = 0;

  size_t runCount() const { return plain ? (text.empty() ? 0 : 1) : runs.size(); }
  bool sameText(const AttributedString& kept) const {
    if (kept.string() != text) return false;
    auto keptRuns = kept.runs();
    if (!plain) return std::ranges::equal(keptRuns, runs);
    if (keptRuns.size() != runCount()) return false;
    return keptRuns.empty() ||
           (keptRuns[0].start == 0 && keptRuns[0].length == text.size() && keptRuns[0].attributes == *plain);
  }
};

size_t hashOf(std::string_view text, const PictureShape& shape, size_t runCount) {
  size_t h = std::hash<std::string_view>()(text);
  auto mix = [&h](double v) { h = h * 1099511628211ULL ^ std::hash<double>()(v); };
  mix(shape.bounds.width());
  mix(shape.bounds.height());
  mix(shape.scale);
  mix(static_cast<double>(runCount));
  return h;
}

// The latest pictures, most recent first, up to a budget of pixel bytes,
// found by their key's hash.
class PictureCache {
 public:
  ImagePtr find(const PictureProbe& probe) {
    std::lock_guard<std::mutex> g(mutex_);
    auto [first, last] = index_.equal_range(probe.hash);
    for (auto it = first; it != last; ++it) {
      const PictureKey& key = it->second->first;
      if (key.shape == probe.shape && probe.sameText(key.text)) {
        // The kept text equals the label's: its glyphs are the ones shown.
        if (!key.text.empty()) IconFont::noteMissingGlyphs(key.text);
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
      }
    }
    return nullptr;
  }
  void insert(PictureKey key, ImagePtr image) {
    const size_t cost = bytesOf(*image);
    if (cost > kBudget / 8) return;
    std::lock_guard<std::mutex> g(mutex_);
    const size_t hash = key.hash;
    entries_.emplace_front(std::move(key), std::move(image));
    index_.emplace(hash, entries_.begin());
    bytes_ += cost;
    while (bytes_ > kBudget || entries_.size() > kMaxEntries) drop(std::prev(entries_.end()));
  }

 private:
  using Entries = std::list<std::pair<PictureKey, ImagePtr>>;
  void drop(Entries::iterator entry) {
    auto [first, last] = index_.equal_range(entry->first.hash);
    for (auto it = first; it != last; ++it)
      if (it->second == entry) {
        index_.erase(it);
        break;
      }
    bytes_ -= bytesOf(*entry->second);
    entries_.erase(entry);
  }

  static constexpr size_t kBudget = size_t{4} << 20;
  static constexpr size_t kMaxEntries = 512;
  static size_t bytesOf(const Image& image) { return image.bytesPerRow() * static_cast<size_t>(image.pixelHeight()); }
  std::mutex mutex_;
  Entries entries_;
  std::unordered_multimap<size_t, Entries::iterator> index_;
  size_t bytes_ = 0;
};

PictureCache& pictures() {
  static PictureCache cache;
  return cache;
}

}  // namespace

namespace views_internal {

bool displayLabelPicture(View& view, Layer& layer) {
  // Subclasses draw around the text or otherwise: only a plain label's
  // picture follows from the key alone.
  if (typeid(view) != typeid(Label)) return false;
  const auto& label = static_cast<const Label&>(view);
  const Rect b = layer.bounds().standardized();
  if (!(b.width() > 0 && b.height() > 0)) return false;
  const PictureShape shape{label.textAlignment(), label.numberOfLines(), label.lineBreakMode(),
                           label.shadowColor(),   label.shadowOffset(),  b,
                           layer.contentsScale()};
  const auto& attributed = label.attributedText();
  std::optional<std::string> plainText;
  std::optional<TextAttributes> plain;
  PictureProbe probe;
  probe.shape = shape;
  if (attributed) {
    probe.text = attributed->string();
    probe.runs = attributed->runs();
  } else {
    plainText = label.text();
    plain.emplace();
    plain->font = label.font();
    plain->color = label.textColor();
    probe.text = plainText ? std::string_view(*plainText) : std::string_view();
    probe.plain = &*plain;
  }
  probe.hash = hashOf(probe.text, shape, probe.runCount());
  if (auto image = pictures().find(probe)) {
    layer.setContents(std::move(image));
    return true;
  }
  PictureKey key{attributed ? *attributed : AttributedString(probe.text, *plain), shape, probe.hash};
  // Drawn as the layer itself would (a bitmap of its bounds through
  // drawLayer), then kept.
  auto context = GraphicsContext::createBitmap(b.size, layer.contentsScale());
  if (!context) return false;  // the layer refuses it as usual
  context->translateCTM(-b.origin.x, -b.origin.y);
  view.drawLayer(layer, *context);
  auto image = GraphicsContext::takeImage(std::move(context));
  if (image) pictures().insert(std::move(key), image);
  layer.setContents(std::move(image));
  return true;
}

}  // namespace views_internal

}  // namespace platform
