#pragma once
// The tag manager's worker thread "TGThread", which carries its hit store,
// the dispatcher's timers and every hit request; where the hit database
// lives; and the user agent of hit requests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Thread.h"
#include "platform/text/URL.h"

class TGDispatchUtil {
 public:
  /// The product and version the user agent names.
  static constexpr std::string_view kProduct = "RuleTagManager";
  static constexpr std::string_view kVersion = "3.12";

  /// "TGThread", started on the first call; its run loop runs for the rest of
  /// the process, serving blocks, timers, delayed calls and URL connections.
  static const platform::ThreadPtr& thread();
  /// Runs the block on the tag-manager thread. Called on that thread it runs
  /// at once, whatever `wait` says; otherwise it is queued behind the blocks
  /// that reached the thread before it, and `wait` blocks the caller until it
  /// has run.
  static void background(std::function<void()> block, bool wait);
  /// Queues the block on the tag-manager thread from another thread (as
  /// background without waiting) and answers its place among the blocks
  /// queued there so far: while queued() still answers it, nothing has been
  /// queued behind the block.
  static uint64_t enqueue(std::function<void()> block);
  /// How many blocks other threads have queued on the tag-manager thread.
  static uint64_t queued();

  /// The file name in the Library folder; nothing when there is no Library folder.
  static std::optional<std::string> databaseFullPath(std::string_view fileName);
  static std::optional<platform::URL> databaseFullURL(std::string_view fileName);

  /// The user agent of hit requests, from the device's facts at each call.
  static std::string userAgentString();
  /// "<product>/<version> (<model>; U; CPU <system> <version> like Mac OS X; <language>-<country>)".
  static std::string userAgentStringWithProduct(std::string_view product, std::string_view version,
                                                std::string_view deviceModel, std::string_view systemName,
                                                std::string_view systemVersion, std::string_view systemLanguage,
                                                std::string_view systemCountry);
  /// The most preferred language in lower case, region included ("en-us"); "en" for none.
  static std::string systemLanguageFromLanguages(const std::vector<std::string>& languages);
  /// The locale's country code in lower case ("nb_NO" gives "no"); empty for a locale without one.
  static std::string systemCountryFromLocale(std::string_view localeIdentifier);
};
