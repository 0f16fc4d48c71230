#pragma once
// The ready-made filters and rendering objects every template can reach
// through the base context: case filters, "isBlank"/"isEmpty", "each", the
// HTML, URL and JavaScript escapers, and "localize".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mustache/MustacheFilter.h"
#include "mustache/MustacheRendering.h"

// Escaping routines (the input itself when nothing needs escaping).
std::string MustacheEscapeHTML(std::string_view text);
void MustacheAppendHTMLEscaped(std::string& buffer, std::string_view text);
std::string MustacheEscapeURL(std::string_view text);
std::string MustacheEscapeJavascript(std::string_view text);

// Unicode case mapping of UTF-8 text (words are separated by white space).
std::string MustacheUppercaseString(std::string_view text);
std::string MustacheLowercaseString(std::string_view text);
std::string MustacheCapitalizedString(std::string_view text);

#define MUSTACHE_SIMPLE_FILTER(Name)                                          \
  class Name final : public platform::Object, public MustacheFilter {         \
    PLATFORM_OBJECT(Name)                                                     \
                                                                              \
   public:                                                                    \
    platform::Value transformedValue(const platform::Value& object) override; \
  };

MUSTACHE_SIMPLE_FILTER(MustacheCapitalizedFilter)
MUSTACHE_SIMPLE_FILTER(MustacheLowercaseFilter)
MUSTACHE_SIMPLE_FILTER(MustacheUppercaseFilter)
MUSTACHE_SIMPLE_FILTER(MustacheBlankFilter)
MUSTACHE_SIMPLE_FILTER(MustacheEmptyFilter)
MUSTACHE_SIMPLE_FILTER(MustacheEachFilter)
#undef MUSTACHE_SIMPLE_FILTER

/// An escaper is a filter, a rendering object (a section escapes the
/// variable tags inside it) and the tag delegate that does that escaping.
class MustacheEscaper : public platform::Object,
                        public MustacheFilter,
                        public MustacheRendering,
                        public MustacheTagDelegate {
 public:
  virtual std::string escape(std::string_view text) const = 0;

  platform::Value transformedValue(const platform::Value& object) override;
  [[nodiscard]] std::optional<std::string> renderForMustacheTag(const MustacheTag& tag,
                                                                const MustacheContextPtr& context, bool* HTMLSafe,
                                                                platform::ErrorPtr* error) override;
  platform::Value mustacheTagWillRenderObject(const MustacheTag& tag, const platform::Value& object) override;
};

class MustacheHTMLEscapeFilter final : public MustacheEscaper {
  PLATFORM_OBJECT(MustacheHTMLEscapeFilter)

 public:
  std::string escape(std::string_view text) const override { return MustacheEscapeHTML(text); }
};

class MustacheURLEscapeFilter final : public MustacheEscaper {
  PLATFORM_OBJECT(MustacheURLEscapeFilter)

 public:
  std::string escape(std::string_view text) const override { return MustacheEscapeURL(text); }
};

class MustacheJavascriptEscaper final : public MustacheEscaper {
  PLATFORM_OBJECT(MustacheJavascriptEscaper)

 public:
  std::string escape(std::string_view text) const override { return MustacheEscapeJavascript(text); }
};

/// The standard library dictionary and the library's version.
class Mustache {
 public:
  struct Version {
    int major, minor, patch;
  };
  static Version libraryVersion() { return {7, 3, 0}; }
  /// Built once: "capitalized", "lowercase", "uppercase", "isBlank", "isEmpty",
  /// "localize", "each", "HTML", "javascript", "URL".
  static const platform::Dictionary& standardLibrary();
  static platform::Value renderingObjectForObject(const platform::Value& object) {
    return MustacheRendering::renderingObjectForObject(object);
  }
  static platform::Value renderingObjectWithBlock(MustacheRendering::Block block) {
    return MustacheRendering::renderingObjectWithBlock(std::move(block));
  }
  static void preventNSUndefinedKeyExceptionAttack();
};
