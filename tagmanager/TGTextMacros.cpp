/*
 * Evaluates four text macros: re-encoding, hashing, joining and regular-expression capture. Each
 * evaluate reads its parameters through the local Text helper, which borrows or stores a value's
 * text, works on string views and wraps the result with TGStringValue. Failures, including a
 * decoder's NamedException, end in the shared TGTypes::defaultValue(), so the caller gets a value
 * rather than an error. The views borrow from Text locals, which therefore have to stay alive
 * until the result is built.
 */
#include "tagmanager/TGTextMacros.h"

#include <compare>
#include <optional>
#include <utility>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Utf8.h"
#include "tagmanager/TGBase16.h"
#include "tagmanager/TGBase64Encoder.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/TGValueEscapeUtil.h"
#include "tagmanager/internal/TGPatternCache.h"
#include "tagmanager/internal/TGValueAccess.h"

namespace {

/// A value's text (TGTypes::valueToString; empty for the default string),
/// read in place when the value is a String.
class Text {
 public:
  Text() = default;
  explicit Text(const TGPValue& value) { TGTextOf(value, storage_, view_); }
  /// The parameter's text, or `fallback` when the call has none.
  Text(const TGFunctionParameters& parameters, std::string_view key, std::string_view fallback) : view_(fallback) {
    // Clearing view_ first drops the fallback, so a parameter that is present but has no text
    // reads as empty rather than as the fallback.
    if (const TGPValue* value = TGParameter(parameters, key)) TGTextOf(*value, storage_, view_ = {});
  }
  // view_ may point into storage_, so a copy could refer to the original's buffer; a Text stays
  // where it was made.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string storage_;
  std::string_view view_;
};

bool flag(const TGFunctionParameters& parameters, std::string_view key) {
  const TGPValue* value = TGParameter(parameters, key);
  return value && TGTypes::valueToBoolean(value)->boolValue();
}

// Compares addresses, not contents: an empty string held in another message is not the default.
bool isDefault(const TGPValue* value) { return value == TGTypes::defaultValue().get(); }

// Appends to out so that a join can build its result in one string. With kBackslash and a set
// holding the comma, a,b\c becomes a\,b\\c.
void appendEscaped(std::string& out, std::string_view text, TGJoinerMacro::EscapeType type,
                   const TGJoinerMacro::CharacterSet& charsToBackslashEscape) {
  switch (type) {
    case TGJoinerMacro::kUrl: out += TGValueEscapeUtil::urlEncode(text); return;
    case TGJoinerMacro::kBackslash:
      for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        // decodeUTF8 moves i past one code point, so a separator character of several bytes is
        // compared whole and gets one backslash before its first byte.
        platform::decodeUTF8(text, i);
        const std::string_view character = text.substr(start, i - start);
        if (character == "\\" || charsToBackslashEscape.contains(character)) out += '\\';
        out += character;
      }
      return;
    case TGJoinerMacro::kNone: break;
  }
  out += text;
}

}  // namespace

// MARK: - Encode

TGPValuePtr TGEncode::evaluate(const TGFunctionParameters& parameters) {
  const Text arg0(parameters, arg0Key(), "");
  const std::string_view text = arg0.view();
  // Checked before the formats are read, so an empty text with an unknown format gives the default
  // without a log.
  if (text.empty()) return TGTypes::defaultValue();
  const Text input(parameters, inputFormatKey(), "text");
  const Text output(parameters, outputFormatKey(), "base16");
  const std::string_view inputFormat = input.view(), outputFormat = output.view();
  const bool noPadding = flag(parameters, noPaddingKey());

  // Text is its own bytes; the others decode into `bytes`.
  std::optional<platform::Data> bytes;
  try {
    if (inputFormat == "text") {
      bytes.emplace();
    } else if (inputFormat == "base16") {
      bytes = TGBase16::decode(text);
    } else if (inputFormat == "base64") {
      bytes = TGBase64Encoder::decode(text, noPadding);
    } else if (inputFormat == "base64url") {
      bytes = TGBase64Encoder::decodeWebSafe(text, noPadding);
    } else {
      TGLog::error(platform::format("Encode: unknown input format: %@", inputFormat));
      return TGTypes::defaultValue();
    }
  } catch (const platform::NamedException&) {
    bytes.reset();
  }
  // Base 64 that does not decode is as invalid as malformed base16.
  if (!bytes) {
    TGLog::error(platform::format("Encode: invalid input: %@", text));
    return TGTypes::defaultValue();
  }

  // The span owns nothing: it refers to arg0's text or to bytes, which both last to the end of the
  // function.
  const std::span<const uint8_t> span = inputFormat == "text" ? platform::bytesOf(text) : bytes->span();
  if (outputFormat == "base16") return TGStringValue(TGBase16::encode(span));
  if (outputFormat == "base64") return TGStringValue(TGBase64Encoder::encode(span, noPadding));
  if (outputFormat == "base64url") return TGStringValue(TGBase64Encoder::encodeWebSafe(span, noPadding));
  TGLog::error(platform::format("Encode: unknown output format: %@", outputFormat));
  return TGTypes::defaultValue();
}

// MARK: - Hash

TGHashMacro::TGHashMacro()
    : TGFunctionCallImplementation(std::string(functionId()), {std::string(arg0Key())}),
      hashAlgorithms_{{"MD5", std::make_shared<TGMD5HashAlgorithm>()},
                      {"SHA-1", std::make_shared<TGSha1HashAlgorithm>()},
                      {"SHA-256", std::make_shared<TGSha256HashAlgorithm>()},
                      {"SHA-384", std::make_shared<TGSha384HashAlgorithm>()},
                      {"SHA-512", std::make_shared<TGSha512HashAlgorithm>()}} {}

platform::Data TGHashMacro::hash(std::span<const uint8_t> bytes, std::string_view algorithm) const {
  // The map's std::less<> lets a string_view be looked up without building a std::string. The
  // match is exact, so "sha-256" is not found and raises; evaluate turns that into the default
  // value.
  auto it = hashAlgorithms_.find(algorithm);
  if (it == hashAlgorithms_.end())
    throw platform::NamedException("NoSuchAlgorithmException", "Unknown algorithm" + std::string(algorithm));
  return it->second->hashData(bytes);
}

TGPValuePtr TGHashMacro::evaluate(const TGFunctionParameters& parameters) {
  const TGPValue* arg0 = TGParameter(parameters, arg0Key());
  // Only a missing argument or the shared default is turned away. An empty string in another
  // message goes on and is hashed as zero bytes, whereas TGEncode stops at any empty text.
  if (!arg0 || isDefault(arg0)) return TGTypes::defaultValue();
  const Text arg0Text(*arg0);
  const std::string_view text = arg0Text.view();
  const Text algorithmText(parameters, algorithmKey(), "MD5");
  const Text input(parameters, inputFormatKey(), "text");
  const std::string_view algorithm = algorithmText.view(), inputFormat = input.view();
  if (inputFormat != "text" && inputFormat != "base16") {
    TGLog::error("Hash: unknown input format: " + std::string(inputFormat));
    return TGTypes::defaultValue();
  }
  // Malformed base16 is caught here too: nothing raised may leave a macro.
  try {
    // Declared outside the if because bytes points into it until the digest is made.
    platform::Data decoded;
    std::span<const uint8_t> bytes = platform::bytesOf(text);
    if (inputFormat == "base16") {
      decoded = TGBase16::decode(text);
      bytes = decoded.span();
    }
    return TGStringValue(TGBase16::encode(hash(bytes, algorithm).span()));
  } catch (...) {
    TGLog::error("Hash error. Algorithm: " + std::string(algorithm));
    return TGTypes::defaultValue();
  }
}

// MARK: - Join

void TGJoinerMacro::addTo(CharacterSet& set, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    platform::decodeUTF8(text, i);
    set.emplace(text.substr(start, i - start));
  }
}

std::string TGJoinerMacro::escape(std::string_view text, EscapeType type, const CharacterSet& charsToBackslashEscape) {
  std::string out;
  appendEscaped(out, text, type, charsToBackslashEscape);
  return out;
}

TGPValuePtr TGJoinerMacro::evaluate(const TGFunctionParameters& parameters) {
  const TGPValue* arg0 = TGParameter(parameters, arg0Key());
  if (!arg0) return TGTypes::defaultValue();
  const Text items(parameters, itemSeparatorKey(), ""), pairs(parameters, keyValueSeparatorKey(), "=");
  const std::string_view itemSeparator = items.view(), keyValueSeparator = pairs.view();

  EscapeType type = kNone;
  CharacterSet charsToEscape;
  if (const TGPValue* escapeValue = TGParameter(parameters, escapeKey())) {
    const Text name(*escapeValue);
    if (name.view() == "url") {
      type = kUrl;
    } else if (name.view() == "backslash") {
      type = kBackslash;
      addTo(charsToEscape, itemSeparator);
      // Added for lists too: with the default "=", the item a=b is written a\=b even though no
      // pair is joined.
      addTo(charsToEscape, keyValueSeparator);
      charsToEscape.erase("\\");
    } else {
      // An empty escape name ends here too; leaving the parameter out is what selects no escaping.
      TGLog::error("Joiner: unsupported escape type");
      return TGTypes::defaultValue();
    }
  }

  std::string joined;
  switch (arg0->type()) {
    case TGPValue::List:
      for (int i = 0; i < arg0->list_item_size(); ++i) {
        if (i > 0) joined += itemSeparator;
        // Only the item is escaped, not the separator, so a reader can tell them apart: "a,b" and
        // "c" joined by "," with backslash escaping give a\,b,c. The temporary Text lasts until
        // the call returns, which keeps its view valid.
        appendEscaped(joined, Text(arg0->list_item(i)).view(), type, charsToEscape);
      }
      break;
    case TGPValue::Map:
      // Keys without values (or the reverse) make no map.
      if (arg0->map_key_size() != arg0->map_value_size()) return TGTypes::defaultValue();
      for (int i = 0; i < arg0->map_key_size(); ++i) {
        if (i > 0) joined += itemSeparator;
        appendEscaped(joined, Text(arg0->map_key(i)).view(), type, charsToEscape);
        joined += keyValueSeparator;
        appendEscaped(joined, Text(arg0->map_value(i)).view(), type, charsToEscape);
      }
      break;
    default: appendEscaped(joined, Text(*arg0).view(), type, charsToEscape); break;
  }
  return TGStringValue(std::move(joined));
}

// MARK: - Regular-expression group

TGPValuePtr TGRegexGroup::evaluate(const TGFunctionParameters& parameters) {
  const TGPValue* toMatch = TGParameter(parameters, toMatchKey());
  const TGPValue* regex = TGParameter(parameters, regexKey());
  if (!toMatch || !regex || isDefault(toMatch) || isDefault(regex)) return TGTypes::defaultValue();
  const bool ignoreCase = flag(parameters, ignoreCaseKey());

  uint64_t group = 1;
  if (const TGPValue* groupValue = TGParameter(parameters, groupKey())) {
    platform::Number number;
    if (!TGNumberOf(*groupValue, number)) {
      TGLog::error(platform::format("Invalid group number: %@", Text(*groupValue).view()));
      return TGTypes::defaultValue();
    }
    // The test is negated so that NaN, which is unordered against 0, is refused along with
    // negative numbers.
    if (!std::is_gteq(TGCompareNumbers(number, platform::Number(0)))) return TGTypes::defaultValue();
    const double d = number.doubleValue();
    // A fraction is cut off, so 1.9 selects group 1. Converting a double of 2^64 or more to
    // uint64_t is undefined, so it becomes UINT64_MAX, which the groupCount test below then
    // refuses.
    group = number.isFloatingPoint() ? (d >= 0x1p64 ? UINT64_MAX : static_cast<uint64_t>(d)) : number.uint64Value();
  }

  const Text toMatchText(*toMatch), regexText(*regex);
  const std::string_view text = toMatchText.view(), pattern = regexText.view();
  std::shared_ptr<const platform::RegularExpression> compiled = TGPatternCache::pattern(pattern, ignoreCase);
  if (!compiled) {
    TGLog::error(platform::format("Invalid regex pattern: %@", pattern));
    return TGTypes::defaultValue();
  }
  // A match stopped by the time limit counts as none.
  std::optional<platform::RegularExpression::Match> match = compiled->firstMatch(text);
  // Compared as 64 bits before the cast to size_t, so a huge number cannot wrap round to a small
  // group.
  if (!match || group > match->groupCount()) return TGTypes::defaultValue();
  std::optional<std::string> captured = match->group(static_cast<size_t>(group));
  // A group can exist and yet take no part: group 2 of (a)|(b) has no text when the match is "a".
  if (!captured) return TGTypes::defaultValue();
  return TGStringValue(std::move(*captured));
}
