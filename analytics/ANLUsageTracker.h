#pragma once
// Which of the library's public operations the application called: each
// records a one-character code, and the next hit carries the codes collected
// since the previous one ("&_u").
//
//   ANLUsageTracker::trackAction("createScreenView");   // records "9"
//   ANLUsageTracker::getUsageSequence();                 // ".9", then ""
//
// Operations are named by their selector names ("set:forKey:",
// "trackerWithName:trackingId:"); one without a code records nothing.
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

class ANLUsageTracker {
 public:
  /// Appends the operation's code.
  static void trackAction(std::string_view selector);
  /// The codes collected so far, after ".", or "" when none; starts a new
  /// empty collection.
  static std::string getUsageSequence();
  /// The operation's code; nothing for an operation without one.
  static std::optional<char> codeForSelector(std::string_view selector);
};
