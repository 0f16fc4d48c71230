#include "mustache/MustacheTemplateParser.h"

#include <cstring>
#include <vector>

#include "mustache/MustacheConfiguration.h"
#include "mustache/MustacheError.h"
#include "platform/core/Format.h"
#include "platform/text/Unicode.h"

using platform::ErrorPtr;

namespace {

// Splits at white space and newlines, dropping empty pieces; stops after `limit` pieces.
std::vector<std::string_view> splitAtWhitespace(std::string_view text, size_t limit) {
  std::vector<std::string_view> pieces;
  size_t i = 0, start = 0;
  bool inPiece = false;
  while (i < text.size() && pieces.size() < limit) {
    const size_t at = i;
    const bool blank = platform::isWhitespaceOrNewline(platform::decodeUTF8(text, i));
    if (blank && inPiece) pieces.push_back(text.substr(start, at - start));
    if (!blank && !inPiece) start = at;
    inPiece = !blank;
  }
  if (inPiece && pieces.size() < limit) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

MustacheTemplateParser::MustacheTemplateParser(const MustacheConfiguration& configuration)
    : tagStartDelimiter_(configuration.tagStartDelimiter()), tagEndDelimiter_(configuration.tagEndDelimiter()) {}

MustacheTemplateParser::MustacheTemplateParser(std::string tagStartDelimiter, std::string tagEndDelimiter)
    : tagStartDelimiter_(std::move(tagStartDelimiter)), tagEndDelimiter_(std::move(tagEndDelimiter)) {}

ErrorPtr MustacheTemplateParser::parseError(size_t line, const std::string& description,
                                            const MustacheTemplateID& templateID) {
  std::string text =
      templateID ? platform::format("Parse error at line %lu of template %@: %@", line, *templateID, description)
                 : platform::format("Parse error at line %lu: %@", line, description);
  return MustacheMakeError(MustacheErrorCodeParseError, std::move(text));
}

void MustacheTemplateParser::failWithParseErrorAtLine(MustacheTemplateParserDelegate& delegate, size_t line,
                                                      const std::string& description,
                                                      const MustacheTemplateID& templateID) {
  delegate.templateParserDidFailWithError(*this, parseError(line, description, templateID));
}

namespace {

enum class State { Start, Text, Tag, TripleTag, SetDelimitersTag };

// The delimiters in force, with the pairs derived from them.
struct Delimiters {
  std::string start, end;        // S and E
  std::string setStart, setEnd;  // S "=" and "=" E
  bool triple = false;           // "{{{" / "}}}" exist only while S is "{{" and E is "}}"

  void assign(std::string s, std::string e) {
    start = std::move(s);
    end = std::move(e);
    setStart = start + "=";
    setEnd = "=" + end;
    triple = start == "{{" && end == "}}";
  }
};

inline bool matchesAt(std::string_view text, size_t i, std::string_view candidate) {
  return candidate.size() <= text.size() - i && text[i] == candidate[0] &&
         std::memcmp(text.data() + i, candidate.data(), candidate.size()) == 0;
}

MustacheTokenType typeForSigil(char c, bool* hasSigil) {
  *hasSigil = true;
  switch (c) {
    case '!': return MustacheTokenType::Comment;
    case '{':
    case '&': return MustacheTokenType::UnescapedVariable;
    case '#': return MustacheTokenType::SectionOpening;
    case '^': return MustacheTokenType::InvertedSectionOpening;
    case '/': return MustacheTokenType::Closing;
    case '>': return MustacheTokenType::Partial;
    case '%': return MustacheTokenType::Pragma;
    case '<': return MustacheTokenType::InheritablePartial;
    case '$': return MustacheTokenType::InheritableSection;
    default: *hasSigil = false; return MustacheTokenType::EscapedVariable;
  }
}

}  // namespace

void MustacheTemplateParser::parseTemplateString(std::shared_ptr<const std::string> templateString,
                                                 MustacheTemplateID templateID) {
  auto delegate = delegate_.lock();
  if (!templateString) {
    if (delegate)
      delegate->templateParserDidFailWithError(
          *this, MustacheMakeError(MustacheErrorCodeTemplateNotFound, "Nil template string can not be parsed."));
    return;
  }
  // Without a delegate nobody hears the tokens; keep going to report nothing.
  const std::string_view text(*templateString);
  const size_t n = text.size();

  Delimiters d;
  d.assign(tagStartDelimiter_, tagEndDelimiter_);

  State state = State::Start;
  size_t start = 0;    // start of the current token
  size_t line = 1;     // current line
  size_t tagLine = 1;  // line on which the current tag opened
  size_t i = 0;

  auto emit = [&](MustacheTokenType type, size_t tokenLine, MustacheRange range, MustacheRange inner) -> bool {
    if (!delegate) return true;
    MustacheToken token = MustacheToken::tokenWithType(type, templateString, templateID, tokenLine, range);
    token.setTagInnerRange(inner);
    return delegate->templateParserShouldContinueAfterParsingToken(*this, token);
  };

  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (state == State::Start) {
        start = i;
        state = State::Text;
      }
      ++i;
      continue;
    }
    switch (state) {
      case State::Start:
      case State::Text: {
        State next;
        size_t openLength;
        if (d.triple && matchesAt(text, i, "{{{")) {
          next = State::TripleTag;
          openLength = 3;
        } else if (matchesAt(text, i, d.setStart)) {
          next = State::SetDelimitersTag;
          openLength = d.setStart.size();
        } else if (matchesAt(text, i, d.start)) {
          next = State::Tag;
          openLength = d.start.size();
        } else {
          if (state == State::Start) {
            start = i;
            state = State::Text;
          }
          ++i;
          break;
        }
        if (state == State::Text && i > start) {
          if (!emit(MustacheTokenType::Text, line, {start, i - start}, {})) return;
        }
        start = i;
        tagLine = line;
        state = next;
        i += openLength;
        break;
      }
      case State::Tag: {
        if (!matchesAt(text, i, d.end)) {
          ++i;
          break;
        }
        const size_t sigilPos = start + d.start.size();
        bool hasSigil = false;
        MustacheTokenType type = MustacheTokenType::EscapedVariable;
        if (sigilPos < i) type = typeForSigil(text[sigilPos], &hasSigil);
        const size_t innerStart = hasSigil ? sigilPos + 1 : sigilPos;
        const size_t end = i + d.end.size();
        if (!emit(type, tagLine, {start, end - start}, {innerStart, i - innerStart})) return;
        i = end;
        start = i;
        state = State::Start;
        break;
      }
      case State::TripleTag: {
        if (!matchesAt(text, i, "}}}")) {
          ++i;
          break;
        }
        const size_t innerStart = start + 3;
        const size_t end = i + 3;
        if (!emit(MustacheTokenType::UnescapedVariable, tagLine, {start, end - start}, {innerStart, i - innerStart}))
          return;
        i = end;
        start = i;
        state = State::Start;
        break;
      }
      case State::SetDelimitersTag: {
        if (!matchesAt(text, i, d.setEnd)) {
          ++i;
          break;
        }
        const size_t innerStart = start + d.setStart.size();
        const std::string_view content = text.substr(innerStart, i - innerStart);
        std::vector<std::string_view> pieces = splitAtWhitespace(content, 3);
        if (pieces.size() != 2) {
          if (delegate) failWithParseErrorAtLine(*delegate, line, "Invalid set delimiters tag", templateID);
          return;
        }
        const size_t end = i + d.setEnd.size();
        std::string newStart(pieces[0]), newEnd(pieces[1]);
        if (!emit(MustacheTokenType::SetDelimiter, tagLine, {start, end - start}, {innerStart, i - innerStart})) return;
        d.assign(std::move(newStart), std::move(newEnd));
        i = end;
        start = i;
        state = State::Start;
        break;
      }
    }
  }

  switch (state) {
    case State::Tag:
    case State::TripleTag:
    case State::SetDelimitersTag:
      if (delegate) failWithParseErrorAtLine(*delegate, tagLine, "Unclosed Mustache tag", templateID);
      break;
    case State::Text: emit(MustacheTokenType::Text, line, {start, n - start}, {}); break;
    case State::Start: break;
  }
}

namespace {

std::optional<std::string> parseName(std::string_view text, bool* empty, ErrorPtr* error, const char* missing,
                                     const char* invalid) {
  std::string_view name = platform::trimmingWhitespaceAndNewlines(text);
  if (name.empty()) {
    if (empty) *empty = true;
    MustacheSetError(error, MustacheMakeError(MustacheErrorCodeParseError, missing));
    return std::nullopt;
  }
  if (splitAtWhitespace(name, 2).size() > 1) {
    if (empty) *empty = false;
    MustacheSetError(error, MustacheMakeError(MustacheErrorCodeParseError, invalid));
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace

std::optional<std::string> MustacheTemplateParser::parseTemplateName(std::string_view text, bool* empty,
                                                                     ErrorPtr* error) {
  return parseName(text, empty, error, "Missing template name", "Invalid template name");
}

std::optional<std::string> MustacheTemplateParser::parseInheritableSectionName(std::string_view text, bool* empty,
                                                                               ErrorPtr* error) {
  return parseName(text, empty, error, "Missing inheritable section name", "Invalid inheritable section name");
}

std::optional<std::string> MustacheTemplateParser::parsePragma(std::string_view text) {
  std::string_view pragma = platform::trimmingWhitespaceAndNewlines(text);
  if (pragma.empty()) return std::nullopt;
  return std::string(pragma);
}
