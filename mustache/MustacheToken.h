#pragma once
// One piece of a template: text, or a tag with its kind, line and ranges.
// Ranges count bytes of the template's UTF-8 text. Tokens of one parse share
// the template string and ID, so copying a token never copies text.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

enum class MustacheTokenType : int {
  Text = 0,
  EscapedVariable = 1,
  Comment = 2,
  UnescapedVariable = 3,
  SectionOpening = 4,
  InvertedSectionOpening = 5,
  Closing = 6,
  Partial = 7,
  SetDelimiter = 8,
  Pragma = 9,
  InheritablePartial = 10,
  InheritableSection = 11,
};

struct MustacheRange {
  size_t location = 0;
  size_t length = 0;
  size_t end() const { return location + length; }
  friend bool operator==(const MustacheRange&, const MustacheRange&) = default;
};

/// A template ID as the repository's data source chose it (a path, a URL, a
/// partial's name); null when the template has none.
using MustacheTemplateID = std::shared_ptr<const std::string>;

class MustacheToken {
 public:
  MustacheToken() = default;
  static MustacheToken tokenWithType(MustacheTokenType type, std::shared_ptr<const std::string> templateString,
                                     MustacheTemplateID templateID, size_t line, MustacheRange range) {
    MustacheToken t;
    t.type_ = type;
    t.templateString_ = std::move(templateString);
    t.templateID_ = std::move(templateID);
    t.line_ = line;
    t.range_ = range;
    return t;
  }

  MustacheTokenType type() const { return type_; }
  const std::shared_ptr<const std::string>& templateString() const { return templateString_; }
  const MustacheTemplateID& templateID() const { return templateID_; }
  size_t line() const { return line_; }
  MustacheRange range() const { return range_; }
  MustacheRange tagInnerRange() const { return tagInnerRange_; }
  void setTagInnerRange(MustacheRange range) { tagInnerRange_ = range; }

  std::string_view templateSubstring() const { return slice(range_); }
  std::string_view tagInnerContent() const { return slice(tagInnerRange_); }

 private:
  std::string_view slice(MustacheRange r) const {
    if (!templateString_) return {};
    return std::string_view(*templateString_).substr(r.location, r.length);
  }

  MustacheTokenType type_ = MustacheTokenType::Text;
  std::shared_ptr<const std::string> templateString_;
  MustacheTemplateID templateID_;
  size_t line_ = 0;
  MustacheRange range_;
  MustacheRange tagInnerRange_;
};
