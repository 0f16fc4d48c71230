#pragma once
// A tour: a script that walks through the application's screens the way a
// user would, one step per line, with points in screen points (the window's
// coordinates). TourRunner.h plays it.
//
//   now 2026-06-21T09:41:00Z          first step only: the virtual clock's start
//   tap 160 240                        a finger tapping there
//   drag 160 400 160 120 0.5           a finger moved over the seconds
//   pinch 160 240 1.5                  a touchpad pinch about the point
//   wheel 160 240 -2                   wheel notches there (PointerInput.h)
//   type "Gjendebu"                    keys, one per character
//   key Return                         or Backspace
//   wait 0.5                           seconds of the virtual clock
//   idle                               until nothing is loading or moving
//   shot search-results                a picture of the window
//   alert "OK"                         the visible alert's button
//   services stop                      or start: the local services
//   network off                        or on: the reachability of every host
//   location 61.4941 8.8129 10         a fix: latitude, longitude, accuracy (m)
//   heading 87 5                       a compass reading: degrees, accuracy
//
// Blank lines and lines starting with "#" are skipped. Texts are in double
// quotes, with \" and \\ inside, and are never empty. Numbers are plain decimals. A line that is
// not one of the above, or whose values are out of range (a point off the
// screen, a negative wait), makes the whole script refused, with the line's
// number in the error.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"
#include "platform/runtime/Clock.h"

struct TourStep {
  enum class Kind { Tap, Drag, Pinch, Wheel, Type, Key, Wait, Idle, Shot, Alert, Services, Network, Location, Heading };
  Kind kind = Kind::Idle;
  /// The step's line in the script, from 1.
  int line = 0;
  /// The numbers in the order written (a key, a shot, an alert, services
  /// and network have none).
  std::vector<double> numbers;
  /// The text of type and alert, the shot's name, the key ("Return" or
  /// "Backspace").
  std::string text;
  /// services start, network on.
  bool on = false;
};

class Tour {
 public:
  static constexpr std::string_view kErrorDomain = "YsTourErrorDomain";
  enum ErrorCode : long {
    kErrorBadLine = 1,     ///< a line that cannot be read; the user info's "line" holds its number
    kErrorStepFailed = 2,  ///< a step that could not be played (TourRunner)
  };
  /// The longest wait and drag, in seconds, and the most notches of one wheel step.
  static constexpr double kMaxWait = 600;
  static constexpr double kMaxNotches = 20;
  /// The longest name of a shot, in characters (letters, digits, "-", "_" and ".": a byte each).
  static constexpr size_t kMaxShotName = 100;

  /// Reads the script for a screen of the given size; nothing, with *error
  /// set (kErrorBadLine), when a line is refused.
  [[nodiscard]] static std::optional<Tour> parse(std::string_view script, platform::Size screen,
                                                 platform::ErrorPtr* error = nullptr);
  /// The same from a file; a file that cannot be read fails with the file manager's error.
  [[nodiscard]] static std::optional<Tour> parseFile(const std::string& path, platform::Size screen,
                                                     platform::ErrorPtr* error = nullptr);

  /// A word as messages quote it: in double quotes, with the bytes that do
  /// not print (control characters, broken UTF-8) written as \xNN, and cut
  /// with "…" after `most` characters (a path is quoted whole).
  static constexpr size_t kMaxQuotedCharacters = 40;
  static std::string quoted(std::string_view word, size_t most = kMaxQuotedCharacters);

  /// An error of the domain: "line N: message", with N under "line".
  static platform::ErrorPtr errorAtLine(long code, int line, const std::string& message);

  const std::vector<TourStep>& steps() const { return steps_; }
  /// The date of the "now" line, if there is one.
  const std::optional<platform::Date>& start() const { return start_; }
  /// A virtual clock starting at start() (or the virtual clock's own default).
  std::shared_ptr<platform::VirtualClock> makeClock() const;

 private:
  std::vector<TourStep> steps_;
  std::optional<platform::Date> start_;
};
