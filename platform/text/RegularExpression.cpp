/*
 * Compiles a pattern through ICU and searches UTF-8 text in place, so the offsets ICU reports are
 * already byte offsets of the caller's text. create() wraps the pattern as a UText, compiles it
 * and passes the result to the constructor. Each firstMatch() call then makes its own matcher from
 * that compiled pattern, runs one search and copies the groups into a Match, which stays usable
 * after the text is gone.
 */
#include "platform/text/RegularExpression.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <cerrno>

#include "platform/core/ErrorCodes.h"

namespace platform {

// Defined in this file alone: the constructor is public so that std::make_shared can call it, but
// code elsewhere cannot make this argument and has to use create().
struct RegularExpression::Passkey {};

struct RegularExpression::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

/// UTF-8 text as ICU reads it, in place; native indices are byte offsets.
class Utf8Text {
 public:
  // The UText points into the caller's characters, so they must outlive this object. If opening
  // fails the pointer is null, which utext_close accepts.
  Utf8Text(std::string_view text, UErrorCode& status)
      : text_(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)) {}
  ~Utf8Text() { utext_close(text_); }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;
  UText* get() const { return text_; }

 private:
  UText* text_;
};

}  // namespace

std::optional<RegularExpression::Range> RegularExpression::Match::range(size_t group) const {
  return group < ranges_.size() ? ranges_[group] : std::nullopt;
}

// range() also guards the index into texts_, which runs parallel to ranges_. A group that matched
// nothing at its place gives "", not nullopt.
std::optional<std::string> RegularExpression::Match::group(size_t group) const {
  if (!range(group)) return std::nullopt;
  return texts_[group];
}

std::shared_ptr<RegularExpression> RegularExpression::create(std::string_view pattern, uint32_t options,
                                                             ErrorPtr* error) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  auto compiled = std::make_unique<Compiled>();
  {
    Utf8Text text(pattern, status);
    uint32_t flags = (options & kCaseInsensitive) ? UREGEX_CASE_INSENSITIVE : 0;
    if (U_SUCCESS(status)) compiled->pattern.reset(icu::RegexPattern::compile(text.get(), flags, parseError, status));
  }
  if (U_FAILURE(status) || !compiled->pattern) {
    if (error)
      *error = Error::make(
          std::string(kCocoaErrorDomain), kInvalidPatternError,
          Dictionary{{"NSInvalidValue", Value(std::string(pattern))},
                     {std::string(Error::kLocalizedDescriptionKey),
                      Value(std::string("The value \u201c") + std::string(pattern) + "\u201d is invalid.")}});
    return nullptr;
  }
  return std::make_shared<RegularExpression>(Passkey{}, std::string(pattern), options, std::move(compiled));
}

RegularExpression::RegularExpression(const Passkey&, std::string pattern, uint32_t options,
                                     std::unique_ptr<Compiled> compiled)
    : pattern_(std::move(pattern)), options_(options), compiled_(std::move(compiled)) {}

// Defaulted here, where Compiled is complete, because unique_ptr needs the full type to delete it.
RegularExpression::~RegularExpression() = default;

void RegularExpression::setMatchTimeLimit(int32_t steps) { timeLimit_.store(steps < 0 ? 0 : steps); }

int32_t RegularExpression::matchTimeLimit() const { return timeLimit_.load(); }

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::string_view text, ErrorPtr* error) const {
  UErrorCode status = U_ZERO_ERROR;
  // Declared before the matcher and so destroyed after it, since the matcher reads through this
  // UText.
  Utf8Text input(text, status);
  // The pattern is shared; each match has a matcher of its own.
  std::unique_ptr<icu::RegexMatcher> matcher(U_SUCCESS(status) ? compiled_->pattern->matcher(status) : nullptr);
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  matcher->reset(input.get());
  if (int32_t limit = timeLimit_.load()) matcher->setTimeLimit(limit, status);
  bool found = matcher->find(status);
  // A time-out is also a failure status, so it has to be tested before the general check below,
  // which returns without setting an error.
  if (status == U_REGEX_TIME_OUT) {
    if (error) *error = Error::make(std::string(kPOSIXErrorDomain), ETIMEDOUT, std::string("The match took too long."));
    return std::nullopt;
  }
  if (U_FAILURE(status) || !found) return std::nullopt;

  Match match;
  const int32_t groups = matcher->groupCount();
  match.ranges_.reserve(static_cast<size_t>(groups) + 1);
  match.texts_.reserve(static_cast<size_t>(groups) + 1);
  for (int32_t g = 0; g <= groups; ++g) {
    int64_t start = matcher->start64(g, status);
    int64_t end = matcher->end64(g, status);
    if (U_FAILURE(status) || start < 0 || end < start || static_cast<uint64_t>(end) > text.size()) {
      // ICU calls do nothing once the status is a failure, so a leftover error would blank the
      // groups that follow. Both vectors still get an entry, which keeps their indices equal to
      // group numbers.
      status = U_ZERO_ERROR;
      match.ranges_.emplace_back();
      match.texts_.emplace_back();
    } else {
      // ICU gives an end, Range holds a length: "m" in "10 m" has start 3 and end 4 and becomes
      // {3, 1}.
      Range r{static_cast<size_t>(start), static_cast<size_t>(end - start)};
      match.ranges_.push_back(r);
      match.texts_.emplace_back(text.substr(r.location, r.length));
    }
  }
  return match;
}

}  // namespace platform
