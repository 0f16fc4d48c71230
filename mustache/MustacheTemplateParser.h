#pragma once
// The tokenizer: cuts a template string into tokens and hands them, one by
// one, to its delegate (the compiler). It knows the delimiters, the tag kinds
// and their sigils, set-delimiters tags and line numbers; it does not look
// inside tags.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mustache/MustacheToken.h"
#include "platform/core/Error.h"

class MustacheConfiguration;
class MustacheTemplateParser;

class MustacheTemplateParserDelegate {
 public:
  virtual ~MustacheTemplateParserDelegate() = default;
  /// false stops the parse at once.
  virtual bool templateParserShouldContinueAfterParsingToken(MustacheTemplateParser& parser,
                                                             const MustacheToken& token) = 0;
  virtual void templateParserDidFailWithError(MustacheTemplateParser& /*parser*/, platform::ErrorPtr /*error*/) {}
};

class MustacheTemplateParser {
 public:
  explicit MustacheTemplateParser(const MustacheConfiguration& configuration);
  MustacheTemplateParser(std::string tagStartDelimiter, std::string tagEndDelimiter);

  std::weak_ptr<MustacheTemplateParserDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<MustacheTemplateParserDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::string& tagStartDelimiter() const { return tagStartDelimiter_; }
  const std::string& tagEndDelimiter() const { return tagEndDelimiter_; }

  /// Tokenizes the whole string, calling the delegate for each token in order.
  /// A null string is reported to the delegate as an error (code 1).
  void parseTemplateString(std::shared_ptr<const std::string> templateString, MustacheTemplateID templateID);

  /// A partial's name: trimmed; "Missing template name" (empty set) or "Invalid template name".
  [[nodiscard]] static std::optional<std::string> parseTemplateName(std::string_view text, bool* empty,
                                                                    platform::ErrorPtr* error);
  /// The same rules with "Missing inheritable section name" and "Invalid inheritable section name".
  [[nodiscard]] static std::optional<std::string> parseInheritableSectionName(std::string_view text, bool* empty,
                                                                              platform::ErrorPtr* error);
  /// The pragma trimmed, or nothing when that is empty.
  static std::optional<std::string> parsePragma(std::string_view text);

  /// "Parse error at line %lu of template %@: %@" (or without the template), code 0.
  static platform::ErrorPtr parseError(size_t line, const std::string& description,
                                       const MustacheTemplateID& templateID);

 private:
  class Scan;  // one parse of one template string
  void failWithParseErrorAtLine(MustacheTemplateParserDelegate& delegate, size_t line, const std::string& description,
                                const MustacheTemplateID& templateID);

  std::weak_ptr<MustacheTemplateParserDelegate> delegate_;
  std::string tagStartDelimiter_;
  std::string tagEndDelimiter_;
};
