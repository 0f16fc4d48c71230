/*
 * Turns an exception's name and call stack into a text with the name first, then "Trace:" and one
 * symbol per line. Frames that yield no symbol are skipped. A maxLength of 0 means no limit.
 */
#include "analytics/ANLExceptionParser.h"

#include "analytics/ANLUtil.h"

namespace {

// Frames of the exception's own making.
constexpr std::string_view kMachinery = "platform::NamedException::";

size_t characterCount(std::string_view text) {
  size_t count = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte "é" counts
  // once.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::optional<std::string> ANLExceptionParser::symbolFromStackFrame(std::string_view frame) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < frame.size()) {
    size_t start = frame.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    size_t end = frame.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = frame.size();
    pieces.push_back(frame.substr(start, end - start));
    at = end;
  }
  // A usable frame has at least five pieces, with the symbol starting at the fourth: "3 app 0x1f
  // main + 52" gives "main".
  if (pieces.size() <= 4) return std::nullopt;
  if (pieces[3].starts_with(kMachinery)) return std::nullopt;
  if (pieces[4] == "+") return std::string(pieces[3]);
  // A symbol containing a space was split in two and is joined again: "-[Cart", "add]" gives
  // "-[Cart add]".
  return std::string(pieces[3]) + " " + std::string(pieces[4]);
}

std::string ANLExceptionParser::exceptionDescription(std::string_view name,
                                                     const std::vector<std::string>& callStackSymbols,
                                                     uint64_t maxLength) {
  std::string text(name);
  if (callStackSymbols.size() > 2) {
    bool first = true;
    // The first two frames are never listed.
    for (size_t i = 2; i < callStackSymbols.size(); ++i) {
      auto symbol = symbolFromStackFrame(callStackSymbols[i]);
      if (!symbol) continue;
      // The heading waits for the first usable symbol, so a stack without one gives the name
      // alone.
      if (first) text += "\nTrace:";
      first = false;
      text += "\n" + *symbol;
      // Stopping here only saves work; the text may already exceed the limit, and the cut after
      // the loop also covers a long name without frames.
      if (maxLength != 0 && characterCount(text) >= maxLength) break;
    }
  }
  if (maxLength != 0) text = ANLUtil::prefixOfLength(text, maxLength);
  return text;
}

std::string ANLExceptionParser::exceptionDescription(const platform::NamedException& exception, uint64_t maxLength) {
  return exceptionDescription(exception.name(), exception.callStackSymbols(), maxLength);
}
