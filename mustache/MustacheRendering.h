#pragma once
// How values take part in rendering. An object joins in by implementing the
// interfaces below; the engine gives platform values (nil, null, numbers,
// strings, arrays, dictionaries, data, dates) and every other object a
// default behaviour (see MustacheRenderValue).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mustache/MustacheConfiguration.h"
#include "platform/core/Error.h"
#include "platform/core/Object.h"

class MustacheContext;
class MustacheTag;
class MustacheTemplateRepository;

using MustacheContextPtr = std::shared_ptr<const MustacheContext>;

/// An object that renders itself in place of a tag.
class MustacheRendering {
 public:
  virtual ~MustacheRendering() = default;
  /// The rendering, or nothing (with an error on failure); sets *HTMLSafe.
  [[nodiscard]] virtual std::optional<std::string> renderForMustacheTag(const MustacheTag& tag,
                                                                        const MustacheContextPtr& context,
                                                                        bool* HTMLSafe, platform::ErrorPtr* error) = 0;
  /// Whether a section renders (xor its inversion).
  virtual bool mustacheBoolValue() const { return true; }

  using Block = std::function<std::optional<std::string>(const MustacheTag& tag, const MustacheContextPtr& context,
                                                         bool* HTMLSafe, platform::ErrorPtr* error)>;

  /// The value itself, or the shared nil-rendering object for nil.
  static platform::Value renderingObjectForObject(const platform::Value& object);
  /// Raises NSInvalidArgumentException for an empty block.
  static platform::Value renderingObjectWithBlock(Block block);

  // The per-thread stacks of the template repository and content type being rendered.
  static void pushCurrentTemplateRepository(std::shared_ptr<MustacheTemplateRepository> repository);
  static void popCurrentTemplateRepository();
  static std::shared_ptr<MustacheTemplateRepository> currentTemplateRepository();
  static void pushCurrentContentType(MustacheContentType contentType);
  static void popCurrentContentType();
  /// The last pushed, else the current repository's, else the default configuration's.
  static MustacheContentType currentContentType();
};

/// A rendering object that also hears whether it is rendered as an item of a collection.
class MustacheRenderingWithIterationSupport {
 public:
  virtual ~MustacheRenderingWithIterationSupport() = default;
  [[nodiscard]] virtual std::optional<std::string> renderForMustacheTag(const MustacheTag& tag, bool asEnumerationItem,
                                                                        const MustacheContextPtr& context,
                                                                        bool* HTMLSafe, platform::ErrorPtr* error) = 0;
};

/// Observes and may replace what the tags below it render.
class MustacheTagDelegate {
 public:
  virtual ~MustacheTagDelegate() = default;
  /// The object to render instead (the same object when not replacing).
  virtual platform::Value mustacheTagWillRenderObject(const MustacheTag& /*tag*/, const platform::Value& object) {
    return object;
  }
  virtual void mustacheTagDidRenderObject(const MustacheTag& /*tag*/, const platform::Value& /*object*/,
                                          const std::string& /*rendering*/) {}
  virtual void mustacheTagDidFailRenderingObject(const MustacheTag& /*tag*/, const platform::Value& /*object*/,
                                                 const platform::ErrorPtr& /*error*/) {}
};

/// Stands for nil: false, empty in variable tags, inverted sections render with the context unchanged.
class MustacheNilRendering final : public platform::Object, public MustacheRendering {
  PLATFORM_OBJECT(MustacheNilRendering)

 public:
  static std::shared_ptr<MustacheNilRendering> instance();
  [[nodiscard]] std::optional<std::string> renderForMustacheTag(const MustacheTag& tag,
                                                                const MustacheContextPtr& context, bool* HTMLSafe,
                                                                platform::ErrorPtr* error) override;
  bool mustacheBoolValue() const override { return false; }
};

class MustacheBlockRendering final : public platform::Object, public MustacheRendering {
  PLATFORM_OBJECT(MustacheBlockRendering)

 public:
  explicit MustacheBlockRendering(Block block) : renderingBlock_(std::move(block)) {}
  [[nodiscard]] std::optional<std::string> renderForMustacheTag(const MustacheTag& tag,
                                                                const MustacheContextPtr& context, bool* HTMLSafe,
                                                                platform::ErrorPtr* error) override {
    return renderingBlock_(tag, context, HTMLSafe, error);
  }

 private:
  Block renderingBlock_;
};

/// The truth of any value in a section.
bool MustacheBoolValue(const platform::Value& value);
/// Renders any value in a tag, by its kind or through the interfaces it implements.
[[nodiscard]] std::optional<std::string> MustacheRenderValue(const platform::Value& value, const MustacheTag& tag,
                                                             bool asEnumerationItem, const MustacheContextPtr& context,
                                                             bool* HTMLSafe, platform::ErrorPtr* error);
/// The interface a value implements, or null.
template <class Interface>
Interface* MustacheInterface(const platform::Value& value) {
  if (!value.isObject()) return nullptr;
  return dynamic_cast<Interface*>(value.asObject().get());
}
