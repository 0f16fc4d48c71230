#pragma once
// A URL filter of the network-call records: a token and a kind. A filter
// matches a URL that contains its token (plain, case-sensitive); a filter
// without a token matches nothing.
//
//   kind 0 (query-only):       the query is cut off (what every unmatched URL gets)
//   kind 1 (blacklist):        the record is dropped
//   kind 2 (query-preserving): the URL is kept whole

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CRFilter {
 public:
  enum Kind : uint64_t { kQueryOnly = 0, kBlacklist = 1, kQueryPreserving = 2 };

  static std::shared_ptr<CRFilter> queryOnlyFilterWithString(std::optional<std::string> token);
  /// A blacklist filter.
  static std::shared_ptr<CRFilter> filterWithString(std::optional<std::string> token);
  static std::shared_ptr<CRFilter> queryPreservingFilterWithString(std::optional<std::string> token);

  /// A blacklist filter unless another kind is given.
  explicit CRFilter(std::optional<std::string> token, uint64_t filterType = kBlacklist);

  const std::optional<std::string>& token() const { return token_; }
  uint64_t filterType() const { return filterType_; }

  bool doesMatch(std::string_view url) const;
  /// Nothing for kind 1, the URL for kind 2, the URL up to its first "?" for any other kind.
  static std::optional<std::string> applyFilter(uint64_t kind, std::string_view url);

 private:
  std::optional<std::string> token_;
  uint64_t filterType_;
};
