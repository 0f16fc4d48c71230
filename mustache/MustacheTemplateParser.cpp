/*
 * Cuts a template string into text and tag tokens in one pass from left to right, and checks the
 * names written in tags. Each call to parseTemplateString builds a fresh Scan, whose run loop
 * picks a scan method by state and lets it move the position on. Tokens reach the delegate in
 * template order, and a false answer ends the scan with no further token or error. Delimiters
 * changed by a tag live in the Scan, so the parser keeps the pair it was built with.
 */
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
  // The pieces are views into `text`, so they must not outlive its storage.
  std::vector<std::string_view> pieces;
  size_t i = 0, start = 0;
  bool inPiece = false;
  while (i < text.size() && pieces.size() < limit) {
    // decodeUTF8 moves i past the character, so its first byte is noted before; a piece ends there
    // and does not include the blank.
    const size_t at = i;
    const bool blank = platform::isWhitespaceOrNewline(platform::decodeUTF8(text, i));
    if (blank && inPiece) pieces.push_back(text.substr(start, at - start));
    if (!blank && !inPiece) start = at;
    inPiece = !blank;
  }
  // A piece that runs to the end of the text has no blank after it to close it. For "<% %>" the
  // loop stores "<%" and this line adds "%>".
  if (inPiece && pieces.size() < limit) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

// Both delimiters are copied, so the configuration need not outlive the parser.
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

// The delimiters in force, with the pairs derived from them.
struct Delimiters {
  std::string start, end;        // S and E
  std::string setStart, setEnd;  // S "=" and "=" E
  bool triple = false;           // "{{{" / "}}}" exist only while S is "{{" and E is "}}"

  void assign(std::string s, std::string e) {
    // The derived strings below are built from the members, since s and e are empty or unspecified
    // once moved. For "<%" and "%>" they become "<%=" and "=%>", and triple turns false.
    start = std::move(s);
    end = std::move(e);
    setStart = start + "=";
    setEnd = "=" + end;
    triple = start == "{{" && end == "}}";
  }
};

// Needs i inside the text and a candidate that is not empty. The length test comes first and keeps
// memcmp within the text; the first character then rules out a mismatch without a call.
inline bool matchesAt(std::string_view text, size_t i, std::string_view candidate) {
  return candidate.size() <= text.size() - i && text[i] == candidate[0] &&
         std::memcmp(text.data() + i, candidate.data(), candidate.size()) == 0;
}

// '=' is not listed because scanText recognizes set-delimiters tags by their longer opening.
// Likewise "{{{" is caught there while triple is true, so '{' gets here just under other
// delimiters.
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

// Reads the template string token by token and hands each to the delegate,
// which may stop the parse.
class MustacheTemplateParser::Scan {
 public:
  // templateString must not be null, since it is dereferenced here; parseTemplateString checks
  // that first.
  Scan(MustacheTemplateParser& parser, std::shared_ptr<MustacheTemplateParserDelegate> delegate,
       std::shared_ptr<const std::string> templateString, MustacheTemplateID templateID)
      : parser_(parser),
        delegate_(std::move(delegate)),
        templateString_(std::move(templateString)),
        templateID_(std::move(templateID)),
        text_(*templateString_) {
    d_.assign(parser.tagStartDelimiter_, parser.tagEndDelimiter_);
  }

  void run() {
    while (i_ < text_.size()) {
      // Newlines are handled before the states, so lines are counted inside tags too. Between
      // tokens a newline begins a text token; inside a tag it is just passed over.
      if (text_[i_] == '\n') {
        ++line_;
        if (state_ == State::Start) {
          start_ = i_;
          state_ = State::Text;
        }
        ++i_;
        continue;
      }
      bool goOn = true;
      switch (state_) {
        case State::Start:
        case State::Text: goOn = scanText(); break;
        case State::Tag: goOn = scanTag(); break;
        case State::TripleTag: goOn = scanTripleTag(); break;
        case State::SetDelimitersTag: goOn = scanSetDelimitersTag(); break;
      }
      // A stopped parse skips finish(), so neither trailing text nor an unclosed tag is reported
      // after a refusal or a failure.
      if (!goOn) return;
    }
    finish();
  }

 private:
  // Start means that no text is pending; Text means that text has been pending since start_. The
  // other three are inside a tag whose opening delimiter is at start_.
  enum class State { Start, Text, Tag, TripleTag, SetDelimitersTag };

  // Hands a token to the delegate: false when it stops the parse. Without a
  // delegate nobody hears the tokens; the parse goes on to report nothing.
  bool emit(MustacheTokenType type, size_t tokenLine, MustacheRange range, MustacheRange inner) {
    if (!delegate_) return true;
    MustacheToken token = MustacheToken::tokenWithType(type, templateString_, templateID_, tokenLine, range);
    token.setTagInnerRange(inner);
    return delegate_->templateParserShouldContinueAfterParsingToken(parser_, token);
  }

  void fail(size_t line, const std::string& description) {
    if (delegate_) parser_.failWithParseErrorAtLine(*delegate_, line, description, templateID_);
  }

  // After a tag: the next token starts at `end`.
  void closeTag(size_t end) {
    i_ = end;
    start_ = i_;
    state_ = State::Start;
  }

  // Text, until a tag opens.
  bool scanText() {
    State next;
    size_t openLength;
    // The longer openings are tested first, because "{{{" and "{{=" also begin with "{{" and would
    // otherwise be taken for plain tags.
    if (d_.triple && matchesAt(text_, i_, "{{{")) {
      next = State::TripleTag;
      openLength = 3;
    } else if (matchesAt(text_, i_, d_.setStart)) {
      next = State::SetDelimitersTag;
      openLength = d_.setStart.size();
    } else if (matchesAt(text_, i_, d_.start)) {
      next = State::Tag;
      openLength = d_.start.size();
    } else {
      if (state_ == State::Start) {
        start_ = i_;
        state_ = State::Text;
      }
      ++i_;
      return true;
    }
    // Adjacent tags leave the state at Start, so no empty text token comes between them. In "Hi
    // {{x}}" the tag opens at 3 and the text token covers offset 0, length 3.
    if (state_ == State::Text && i_ > start_) {
      // Text carries the line on which it ends, while a tag carries the line on which it opened.
      if (!emit(MustacheTokenType::Text, line_, {start_, i_ - start_}, {})) return false;
    }
    start_ = i_;
    tagLine_ = line_;
    state_ = next;
    // Jumping past the opening keeps it from being read as the end when both delimiters are the
    // same, such as "|" and "|".
    i_ += openLength;
    return true;
  }

  // A tag, until its end delimiter; its first character tells its kind.
  bool scanTag() {
    if (!matchesAt(text_, i_, d_.end)) {
      ++i_;
      return true;
    }
    const size_t sigilPos = start_ + d_.start.size();
    bool hasSigil = false;
    MustacheTokenType type = MustacheTokenType::EscapedVariable;
    if (sigilPos < i_) type = typeForSigil(text_[sigilPos], &hasSigil);
    const size_t innerStart = hasSigil ? sigilPos + 1 : sigilPos;
    const size_t end = i_ + d_.end.size();
    // For "{{#items}}" at offset 0, i_ is 8 and end is 10: the range is offset 0, length 10, and
    // the inner range is offset 3, length 5.
    if (!emit(type, tagLine_, {start_, end - start_}, {innerStart, i_ - innerStart})) return false;
    closeTag(end);
    return true;
  }

  // "{{{ ... }}}".
  bool scanTripleTag() {
    // A plain "}}" does not close this tag; the scan goes on to the first "}}}".
    if (!matchesAt(text_, i_, "}}}")) {
      ++i_;
      return true;
    }
    const size_t innerStart = start_ + 3;
    const size_t end = i_ + 3;
    if (!emit(MustacheTokenType::UnescapedVariable, tagLine_, {start_, end - start_}, {innerStart, i_ - innerStart}))
      return false;
    closeTag(end);
    return true;
  }

  // "{{=<% %>=}}": the delimiters change after it.
  bool scanSetDelimitersTag() {
    if (!matchesAt(text_, i_, d_.setEnd)) {
      ++i_;
      return true;
    }
    const size_t innerStart = start_ + d_.setStart.size();
    const std::string_view content = text_.substr(innerStart, i_ - innerStart);
    // A limit of three is enough to tell exactly two delimiters from too many.
    std::vector<std::string_view> pieces = splitAtWhitespace(content, 3);
    if (pieces.size() != 2) {
      fail(line_, "Invalid set delimiters tag");
      return false;
    }
    // Computed before d_ changes, because this tag still closes with the old setEnd. For "{{=<%
    // %>=}}" i_ is 8 and end is 11.
    const size_t end = i_ + d_.setEnd.size();
    std::string newStart(pieces[0]), newEnd(pieces[1]);
    if (!emit(MustacheTokenType::SetDelimiter, tagLine_, {start_, end - start_}, {innerStart, i_ - innerStart}))
      return false;
    // The switch comes after the delegate has accepted the token, and holds for the rest of this
    // scan or until the next such tag.
    d_.assign(std::move(newStart), std::move(newEnd));
    closeTag(end);
    return true;
  }

  void finish() {
    switch (state_) {
      case State::Tag:
      case State::TripleTag:
      // The error names the line where the tag opened, not the last line of the template.
      case State::SetDelimitersTag: fail(tagLine_, "Unclosed Mustache tag"); break;
      // The answer is ignored, as there is nothing left to stop.
      case State::Text: emit(MustacheTokenType::Text, line_, {start_, text_.size() - start_}, {}); break;
      case State::Start: break;
    }
  }

  MustacheTemplateParser& parser_;
  std::shared_ptr<MustacheTemplateParserDelegate> delegate_;
  std::shared_ptr<const std::string> templateString_;
  MustacheTemplateID templateID_;
  // A view into *templateString_, so it must stay declared after that member, which is initialized
  // first.
  std::string_view text_;
  Delimiters d_;
  State state_ = State::Start;
  size_t start_ = 0;    // start of the current token
  size_t line_ = 1;     // current line
  size_t tagLine_ = 1;  // line on which the current tag opened
  size_t i_ = 0;
};

void MustacheTemplateParser::parseTemplateString(std::shared_ptr<const std::string> templateString,
                                                 MustacheTemplateID templateID) {
  // Locked once, so the delegate stays alive for the whole parse. If it has expired, the scan
  // still runs but reports nothing.
  auto delegate = delegate_.lock();
  if (!templateString) {
    if (delegate)
      delegate->templateParserDidFailWithError(
          *this, MustacheMakeError(MustacheErrorCodeTemplateNotFound, "Nil template string can not be parsed."));
    return;
  }
  Scan(*this, std::move(delegate), std::move(templateString), std::move(templateID)).run();
}

namespace {

// Trims the text and accepts it if it is one word: " a " gives "a", while "a b" is invalid.
// `empty` may be null and is written just on failure, where true means missing and false means
// malformed, so callers must look at the result first.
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
