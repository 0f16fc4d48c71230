#include "tagmanager/internal/TGPatternCache.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

constexpr size_t kCapacity = 64;
// Longer patterns (rare, and costly to keep) are compiled for each use.
constexpr size_t kLongestKept = 1024;

struct Cache {
  std::mutex mutex;
  // The option as the key's first character, then the pattern; a pattern
  // that does not compile is kept as null.
  std::unordered_map<std::string, std::shared_ptr<const platform::RegularExpression>> patterns;
};

std::shared_ptr<const platform::RegularExpression> compile(std::string_view pattern, bool ignoreCase) {
  std::shared_ptr<platform::RegularExpression> compiled = platform::RegularExpression::create(
      pattern, ignoreCase ? platform::RegularExpression::kCaseInsensitive : platform::RegularExpression::kNone);
  if (compiled) compiled->setMatchTimeLimit(TGPatternCache::kMatchTimeLimit);
  return compiled;
}

}  // namespace

std::shared_ptr<const platform::RegularExpression> TGPatternCache::pattern(std::string_view pattern, bool ignoreCase) {
  static Cache cache;
  if (pattern.size() > kLongestKept) return compile(pattern, ignoreCase);
  std::string key;
  key.reserve(pattern.size() + 1);
  key += ignoreCase ? 'i' : '-';
  key += pattern;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.patterns.find(key); it != cache.patterns.end()) return it->second;
  }
  std::shared_ptr<const platform::RegularExpression> compiled = compile(pattern, ignoreCase);
  std::lock_guard lock(cache.mutex);
  // Patterns come from containers: a few per container, so a full cache
  // simply starts again.
  if (cache.patterns.size() >= kCapacity) cache.patterns.clear();
  return cache.patterns.emplace(std::move(key), std::move(compiled)).first->second;
}
