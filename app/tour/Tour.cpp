/*
 * Turns a tour script, one step per line, into a Tour. Tour::parse cuts the script into lines,
 * splitWords cuts a line into words, and readStep or readDate checks those words and turns them
 * into a step or a start date. The helpers know nothing of line numbers: they throw a LineError,
 * which parse catches and turns into an error naming the line. The first bad line ends the parse,
 * so a caller gets a whole tour or none.
 */
#include "app/tour/Tour.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "platform/files/FileManager.h"
#include "platform/text/DateFormatter.h"

using platform::Date;
using platform::ErrorPtr;
using platform::Size;

namespace {

using Kind = TourStep::Kind;

// A line's words: plain words, or texts in double quotes (quoted() true).
struct Word {
  std::string text;
  bool quoted = false;
};

// Thrown by the helpers below and caught in Tour::parse, so it does not leave this file. The
// message carries no line number, as parse adds it.
struct LineError {
  std::string message;
};

// Blanks separate words except inside quotes, and a backslash is special only there. For example,
// type "a \"b\"" gives the plain word type and the quoted text a "b". An empty pair of quotes
// still gives a word, so the count of values stays right.
std::vector<Word> splitWords(std::string_view line) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    Word w;
    if (line[i] == '"') {
      w.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // The end of the line is tested first, because line[i] would otherwise read past it.
          if (i == line.size() || (line[i] != '"' && line[i] != '\\'))
            throw LineError{"a \\ in a text that is not \\\" or \\\\"};
          c = line[i++];
        }
        w.text.push_back(c);
      }
      if (!closed) throw LineError{"a text without its closing quote"};
      // Without this, "a"b would pass as two words.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t')
        throw LineError{"something right after a closing quote"};
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        if (line[i] == '"') throw LineError{"a quote inside a word"};
        w.text.push_back(line[i++]);
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

// The whole word must be one plain decimal number. In fixed format 1e3 stops at the e, so ptr !=
// end refuses it, and from_chars takes no leading plus sign. It does accept inf and nan, hence the
// isfinite test.
double number(const Word& w, const char* what) {
  double v = 0;
  const char* end = w.text.data() + w.text.size();
  auto [ptr, ec] = std::from_chars(w.text.data(), end, v, std::chars_format::fixed);
  if (w.quoted || w.text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v))
    throw LineError{std::string(what) + " is not a number: " + Tour::quoted(w.text)};
  return v;
}

// Both ends belong to the range. A NaN would pass both comparisons, so v must come from number(),
// which refuses it.
double within(double v, double lo, double hi, const char* what) {
  if (v < lo || v > hi) throw LineError{std::string(what) + " out of range (" + std::to_string(v) + ")"};
  return v;
}

// Typed access to one line's words. Index 0 is the step's name, so values start at 1. The
// accessors index without a bounds check: call count() first. The words are held by reference and
// must outlive the reader.
struct Reader {
  Size screen;
  const std::vector<Word>& words;

  void count(size_t n) const {
    if (words.size() != n + 1)
      throw LineError{Tour::quoted(words[0].text) + " takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s") +
                      ", not " + std::to_string(words.size() - 1)};
  }
  double num(size_t i, const char* what) const { return number(words[i], what); }
  // A point on the screen from words i and i + 1.
  void point(size_t i, std::vector<double>& out) const {
    const double x = num(i, "x"), y = num(i + 1, "y");
    // The far edges are outside: on a screen 400 wide, x may be 399.5 but not 400.
    if (x < 0 || y < 0 || x >= screen.width || y >= screen.height)
      throw LineError{"the point " + words[i].text + " " + words[i + 1].text + " lies off the screen"};
    out.push_back(x);
    out.push_back(y);
  }
  const std::string& text(size_t i) const {
    if (!words[i].quoted) throw LineError{"expected a text in double quotes"};
    if (words[i].text.empty())
      throw LineError{Tour::quoted(words[0].text) + " takes a text of one character or more, not \"\""};
    return words[i].text;
  }
  // True for the second word, false for the first, so the order of the two arguments decides what
  // step.on means.
  bool choice(size_t i, const char* off, const char* on) const {
    if (words[i].quoted || (words[i].text != off && words[i].text != on))
      throw LineError{"expected " + std::string(off) + " or " + on + ", not " + Tour::quoted(words[i].text)};
    return words[i].text == on;
  }
};

// Of the characters a shot's name may have (its length aside).
bool isShotName(std::string_view name) {
  // With no leading dot here and no slash in the set below, a name cannot be ".." or lead into
  // another directory.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// Built once, on the first call. As the same map is returned each time, readStep may compare an
// iterator from one call with end() from another.
const std::map<std::string, Kind, std::less<>>& kinds() {
  static const std::map<std::string, Kind, std::less<>> table = {
      {"tap", Kind::Tap},           {"drag", Kind::Drag},         {"pinch", Kind::Pinch},
      {"wheel", Kind::Wheel},       {"type", Kind::Type},         {"key", Kind::Key},
      {"wait", Kind::Wait},         {"idle", Kind::Idle},         {"shot", Kind::Shot},
      {"alert", Kind::Alert},       {"services", Kind::Services}, {"network", Kind::Network},
      {"location", Kind::Location}, {"heading", Kind::Heading},
  };
  return table;
}

// Needs at least one word. The numbers keep the order of the line: drag 10 20 10 200 0.5 gives
// {10, 20, 10, 200, 0.5}.
TourStep readStep(const std::vector<Word>& words, Size screen) {
  const Reader r{screen, words};
  // A step's name in quotes counts as unknown, even if the text matches.
  auto it = words[0].quoted ? kinds().end() : kinds().find(words[0].text);
  if (it == kinds().end()) throw LineError{"unknown step " + Tour::quoted(words[0].text)};
  TourStep step;
  step.kind = it->second;
  auto& n = step.numbers;
  switch (step.kind) {
    case Kind::Tap:
      r.count(2);
      r.point(1, n);
      break;
    case Kind::Drag:
      r.count(5);
      r.point(1, n);
      r.point(3, n);
      n.push_back(r.num(5, "the seconds"));
      // Zero is refused here, which within() could not do, since it accepts its lower end.
      if (n.back() <= 0 || n.back() > Tour::kMaxWait) throw LineError{"a drag lasts more than 0 and at most 600 s"};
      break;
    case Kind::Pinch:
      r.count(3);
      r.point(1, n);
      n.push_back(within(r.num(3, "the scale"), 0.1, 10, "the scale"));
      break;
    case Kind::Wheel: {
      r.count(3);
      r.point(1, n);
      const double notches = r.num(3, "the notches");
      if (notches == 0) throw LineError{"the notches are not 0: a whole number from -20 to 20"};
      if (std::trunc(notches) != notches) throw LineError{"the notches are a whole number, not " + words[3].text};
      if (std::fabs(notches) > Tour::kMaxNotches)
        throw LineError{"the notches are at most 20 either way, not " + words[3].text};
      n.push_back(notches);
      break;
    }
    case Kind::Type:
      r.count(1);
      step.text = r.text(1);
      break;
    case Kind::Key:
      r.count(1);
      if (words[1].quoted || (words[1].text != "Return" && words[1].text != "Backspace"))
        throw LineError{"unknown key " + Tour::quoted(words[1].text) + " (Return or Backspace)"};
      step.text = words[1].text;
      break;
    case Kind::Wait: {
      r.count(1);
      const double s = r.num(1, "the seconds");
      // Tested ahead of within() so that a negative value gets its own message.
      if (s < 0) throw LineError{"a negative wait"};
      n.push_back(within(s, 0, Tour::kMaxWait, "the wait"));
      break;
    }
    case Kind::Idle: r.count(0); break;
    case Kind::Shot:
      r.count(1);
      if (words[1].quoted || !isShotName(words[1].text))
        throw LineError{"a shot's name is letters, digits, \"-\", \"_\" and \".\" (not first)"};
      if (words[1].text.size() > Tour::kMaxShotName)
        throw LineError{"a shot's name is at most " + std::to_string(Tour::kMaxShotName) + " characters, not " +
                        std::to_string(words[1].text.size())};
      step.text = words[1].text;
      break;
    case Kind::Alert:
      r.count(1);
      step.text = r.text(1);
      break;
    case Kind::Services:
      r.count(1);
      step.on = r.choice(1, "stop", "start");
      break;
    case Kind::Network:
      r.count(1);
      step.on = r.choice(1, "off", "on");
      break;
    case Kind::Location:
      r.count(3);
      n.push_back(within(r.num(1, "the latitude"), -90, 90, "the latitude"));
      n.push_back(within(r.num(2, "the longitude"), -180, 180, "the longitude"));
      n.push_back(within(r.num(3, "the accuracy"), 0, 100000, "the accuracy"));
      break;
    case Kind::Heading: {
      r.count(2);
      const double deg = r.num(1, "the heading");
      // 360 is refused because it is the same direction as 0.
      if (deg < 0 || deg >= 360) throw LineError{"the heading lies from 0 up to 360 degrees"};
      n.push_back(deg);
      n.push_back(within(r.num(2, "the accuracy"), 0, 180, "the accuracy"));
      break;
    }
  }
  return step;
}

Date readDate(const std::vector<Word>& words) {
  if (words.size() != 2 || words[1].quoted) throw LineError{"\"now\" takes one date"};
  // The pattern ends in a zone, so the date is a fixed instant whatever the machine's own time
  // zone.
  static const platform::DateFormatter iso("yyyy-MM-dd'T'HH:mm:ssXXX");
  auto date = iso.date(words[1].text);
  if (!date) throw LineError{"not a date like 2026-06-21T09:41:00Z: " + Tour::quoted(words[1].text)};
  return *date;
}

}  // namespace

// A binary file says what it holds without writing raw bytes to the terminal.
std::string Tour::quoted(std::string_view word, size_t most) {
  // The limit counts characters shown, not bytes; an escaped byte counts as one. With most at 3,
  // abcd becomes "abc…", while abc stays whole.
  std::string out = "\"";
  size_t shown = 0, i = 0;
  while (i < word.size()) {
    if (shown == most) {
      out += "\u2026";
      break;
    }
    const auto c = static_cast<unsigned char>(word[i]);
    // The length of a well-formed UTF-8 sequence starting here, 0 if none.
    size_t length = 0;
    if (c >= 0x20 && c < 0x7f) {
      length = 1;
    } else if (c >= 0xc2 && c <= 0xf4) {
      length = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      // A sequence cut off by the end of the word becomes 0 here, which also keeps the loop below
      // from reading past the end.
      if (i + length > word.size()) length = 0;
      for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(word[i + k]) & 0xc0) != 0x80) length = 0;
      // C1 controls (U+0080 to U+009F) do not print either.
      if (length == 2 && c == 0xc2 && static_cast<unsigned char>(word[i + 1]) < 0xa0) length = 0;
    }
    // Just one byte is escaped, and the scan resumes at the next. Byte 0x1b becomes \x1B, and the
    // pair C2 85 becomes \xC2\x85.
    if (length == 0) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      length = 1;
    } else {
      out.append(word.substr(i, length));
    }
    i += length;
    ++shown;
  }
  return out + "\"";
}

// Blank and comment lines count towards line numbers but add no step, so a script of nothing else
// gives a tour without steps. The error is written only on failure, and may be null.
std::optional<Tour> Tour::parse(std::string_view script, Size screen, ErrorPtr* error) {
  Tour tour;
  std::set<std::string, std::less<>> shots;
  int lineNumber = 0;
  size_t pos = 0;
  // pos ends one past the size, which stops the loop. For "idle\nshot a", 11 bytes long, pos goes
  // 0, 5, 12. After a final newline one more empty line is read and skipped.
  while (pos <= script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    // In a file with CRLF endings the \r would otherwise become part of the last word.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A comment is skipped as it stands, whatever it holds.
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    try {
      // The line has a character that is not blank, so there is at least one word and words[0]
      // exists.
      auto words = splitWords(line);
      if (!words[0].quoted && words[0].text == "now") {
        // This also refuses a second "now", as start_ is then set.
        if (!tour.steps_.empty() || tour.start_) throw LineError{"\"now\" comes only as the first step"};
        tour.start_ = readDate(words);
        continue;
      }
      TourStep step = readStep(words, screen);
      step.line = lineNumber;
      // insert() reports false for a name already in the set, so shot names are unique within a
      // tour.
      if (step.kind == Kind::Shot && !shots.insert(step.text).second)
        throw LineError{"a second shot named " + Tour::quoted(step.text)};
      tour.steps_.push_back(std::move(step));
    } catch (const LineError& e) {
      if (error) *error = errorAtLine(kErrorBadLine, lineNumber, e.message);
      return std::nullopt;
    }
  }
  return tour;
}

// The line goes in twice: in the text for people, and as a number under "line" for code.
ErrorPtr Tour::errorAtLine(long code, int line, const std::string& message) {
  return platform::Error::make(
      std::string(kErrorDomain), code,
      platform::Dictionary{
          {std::string(platform::Error::kLocalizedDescriptionKey), "line " + std::to_string(line) + ": " + message},
          {"line", static_cast<long>(line)},
      });
}

// A file that cannot be read and a script that does not parse both give nullopt. The data stays
// alive until parse returns, and the steps hold their own copies of the text.
std::optional<Tour> Tour::parseFile(const std::string& path, Size screen, ErrorPtr* error) {
  auto data = platform::FileManager::contentsOfFile(path, error);
  if (!data) return std::nullopt;
  return parse(data->view(), screen, error);
}

// The clock starts at the script's "now" date if it has one, and otherwise at the default of
// VirtualClock.
std::shared_ptr<platform::VirtualClock> Tour::makeClock() const {
  return start_ ? platform::VirtualClock::create(*start_) : platform::VirtualClock::create();
}
