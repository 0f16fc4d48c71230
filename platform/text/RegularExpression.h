#pragma once
// Regular expressions on UTF-8 text, in ICU's pattern syntax (Perl-like
// classes such as \d and \s, which take every Unicode digit and space;
// "$" also matches before a line break that ends the text).
//
//   auto re = platform::RegularExpression::create("^(\\d+)\\s*([smhd]?)$");
//   if (auto m = re->firstMatch("10 m")) { m->group(1); /* "10" */ }
//
// A compiled expression may be used from any thread at once; only its time
// limit can change. Text that is not valid UTF-8 is read with U+FFFD in place of each
// malformed sequence; ranges and groups are always in bytes of the text as
// given.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"

namespace platform {

class RegularExpression {
 public:
  enum Options : uint32_t {
    kNone = 0,
    /// Letters match without regard to case (Unicode case folding).
    kCaseInsensitive = 1u << 0,
  };

  /// A pattern that does not compile: kCocoaErrorDomain, this code.
  static constexpr long kInvalidPatternError = 2048;
  // A match that runs past its time limit fails with kPOSIXErrorDomain, ETIMEDOUT.

  /// Where a group matched: byte offset and length in the text.
  struct Range {
    size_t location = 0;
    size_t length = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };

  /// One match: group 0 is the whole match, 1... the capture groups in the
  /// order of their opening parentheses.
  class Match {
   public:
    /// The number of capture groups of the pattern (group 0 not counted).
    size_t groupCount() const { return ranges_.size() - 1; }
    /// The group's range; nullopt when the group took no part in the match
    /// (or there is no such group).
    std::optional<Range> range(size_t group) const;
    /// The group's text (a copy); nullopt as for range().
    std::optional<std::string> group(size_t group) const;

   private:
    friend class RegularExpression;
    std::vector<std::optional<Range>> ranges_;
    std::vector<std::string> texts_;  // one per group; empty for a group that took no part
  };

  /// Compiles the pattern; null with the error (kInvalidPatternError, the
  /// pattern under "NSInvalidValue") when it is not valid.
  [[nodiscard]] static std::shared_ptr<RegularExpression> create(std::string_view pattern, uint32_t options = kNone,
                                                                 ErrorPtr* error = nullptr);

  ~RegularExpression();
  RegularExpression(const RegularExpression&) = delete;
  RegularExpression& operator=(const RegularExpression&) = delete;

  const std::string& pattern() const { return pattern_; }
  uint32_t options() const { return options_; }

  /// The first match anywhere in the text; nullopt when there is none. With a
  /// time limit (matchTimeLimit) a match that runs past it gives nullopt and
  /// the time-out error.
  std::optional<Match> firstMatch(std::string_view text, ErrorPtr* error = nullptr) const;

  /// A limit on the work of one match, in the matching engine's steps (each
  /// about a millisecond of work); 0, the default, sets none. Use it for
  /// patterns that come from outside, which may take exponential time.
  void setMatchTimeLimit(int32_t steps);
  int32_t matchTimeLimit() const;

  struct Passkey;
  struct Compiled;
  RegularExpression(const Passkey&, std::string pattern, uint32_t options, std::unique_ptr<Compiled> compiled);

 private:
  std::string pattern_;
  uint32_t options_;
  std::unique_ptr<Compiled> compiled_;
  std::atomic<int32_t> timeLimit_{0};
};

}  // namespace platform
