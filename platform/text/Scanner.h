#pragma once
// Reads texts and numbers from the front of a UTF-8 text, skipping white
// space and line breaks (or the characters set) before each read. A read that
// fails leaves the location where it was (after the skipped characters).
//
//   Scanner s(header);                       // "timeout=5, max=100"
//   int t, m;
//   if (s.scanString("timeout=") && s.scanInt(&t) && s.scanUpToString("max=") && s.scanString("max=") && s.scanInt(&m))

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

class Scanner {
 public:
  using CharacterPredicate = std::function<bool(char32_t)>;

  explicit Scanner(std::string text);

  const std::string& string() const { return text_; }
  /// Byte offset of the next read.
  size_t scanLocation() const { return location_; }
  void setScanLocation(size_t location) { location_ = location < text_.size() ? location : text_.size(); }
  /// Case-insensitive by default (for scanString and scanUpToString).
  bool caseSensitive() const { return caseSensitive_; }
  void setCaseSensitive(bool value) { caseSensitive_ = value; }
  /// Skipped before each read; white space and line breaks by default, none when empty.
  void setCharactersToBeSkipped(CharacterPredicate skip) { skip_ = std::move(skip); }

  /// Only skipped characters remain.
  bool isAtEnd();

  /// Reads exactly this text.
  bool scanString(std::string_view string, std::string* into = nullptr);
  /// Reads up to (not including) the text or the end; false when nothing was read.
  bool scanUpToString(std::string_view string, std::string* into = nullptr);
  /// Reads a run of characters that match; false when none does.
  bool scanCharacters(const CharacterPredicate& match, std::string* into = nullptr);
  /// Reads up to the first matching character or the end; false when nothing was read.
  bool scanUpToCharacters(const CharacterPredicate& match, std::string* into = nullptr);

  /// Decimal integers with an optional sign; a value out of range reads as the
  /// nearest limit (the read still succeeds).
  bool scanInt(int* value);
  bool scanLongLong(int64_t* value);
  /// Hexadecimal digits with an optional "0x"/"0X"; out of range reads as the maximum.
  bool scanHexInt(unsigned* value);
  bool scanHexLongLong(uint64_t* value);
  /// A decimal floating number ("-1.5e3", ".5"), "." whatever the locale.
  bool scanDouble(double* value);

 private:
  void skip();
  bool matchesAt(size_t at, std::string_view string) const;
  bool scanInteger(int64_t min, int64_t max, int64_t* value);
  bool scanHex(uint64_t max, uint64_t* value);

  std::string text_;
  size_t location_ = 0;
  bool caseSensitive_ = false;
  CharacterPredicate skip_;
};

}  // namespace platform
