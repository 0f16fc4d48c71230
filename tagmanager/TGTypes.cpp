/*
 * Converts between plain Values and TGPValue messages, and coerces either to text, numbers and
 * booleans. classify looks through the default wrappers, and the object conversions branch on the
 * Kind it reports. A message coercion first turns the message into a plain object with
 * valueToObjectAt, then uses the object coercion, which falls back on writing the object as text
 * and parsing that. Failure is signalled by identity: a nil object or a shared instance from
 * Defaults, recognised with isIdentical or by pointer, so those instances must be handed on
 * unchanged. Recursive conversions carry a depth that stops at kMaxNesting.
 */
#include "tagmanager/TGTypes.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/core/Format.h"
#include "platform/core/Utf8.h"
#include "platform/text/Unicode.h"
#include "tagmanager/TGLog.h"

using platform::Value;

namespace {

/// A default made for identity: it holds the plain value it stands for (the
/// empty string, list or map) and is read as that value everywhere.
class TGDefaultObject final : public platform::Object {
 public:
  explicit TGDefaultObject(Value plain) : plain_(std::move(plain)) {}
  const Value& plain() const { return plain_; }
  std::string description() const override { return plain_.description(); }

 private:
  Value plain_;
};

// One set of shared instances for the whole program. Addresses are compared to learn that a
// conversion failed, so a plain 0 or an ordinary empty string, though it reads the same, is not
// mistaken for a default.
struct Defaults {
  Value int64 = Value(TGDistinctZero::distinctZero());
  Value doubleValue = Value(TGDistinctZero::distinctZero());
  Value number = Value(TGDistinctZero::distinctZero());
  Value string = Value(std::make_shared<TGDefaultObject>(Value(std::string())));
  Value list = Value(std::make_shared<TGDefaultObject>(Value(platform::Array())));
  Value map = Value(std::make_shared<TGDefaultObject>(Value(platform::Dictionary())));
  TGPValuePtr value;
  std::shared_ptr<TGBoolean> boolean;

  Defaults() {
    auto empty = std::make_shared<TGPValue>();
    empty->set_type(TGPValue::String);
    empty->set_string(std::string());
    value = std::move(empty);
    boolean = TGBoolean::booleanWithBool(false);
  }
};

// Built on first use, so initialisers in other files can ask for a default without depending on
// the order in which files are initialised. C++ runs this initialisation once even with several
// threads.
const Defaults& defaults() {
  static const Defaults instance;
  return instance;
}

// Lists, maps and templates nest at most this deep in a conversion, as in a
// container the message runtime reads; deeper ones fail the conversion
// instead of exhausting the stack.
constexpr int kMaxNesting = 100;

void logTooDeep() { TGLog::error(platform::format("Converting a value nested deeper than %d levels", kMaxNesting)); }

// What a plain object is, seen through the defaults' wrappers.
enum class Kind { Nil, String, Integer, Floating, OtherNumber, Boolean, List, Map, Message, Other };

// A borrowed view of one Value: the pointers refer into the Value given to classify, or to the
// shared zero, so a Plain must not outlive that Value. number is set for Integer, Floating and
// OtherNumber, boolean and message for their own kinds only.
struct Plain {
  Kind kind = Kind::Other;
  const Value* value = nullptr;  // the plain value (for a default, the one it stands for)
  const platform::Number* number = nullptr;
  const TGBoolean* boolean = nullptr;
  const TGPValueObject* message = nullptr;
};

// Decimals count as Floating. An unsigned number above the int64 maximum, such as
// 9223372036854775808, is OtherNumber: it still has a text and a number, but objectToInt64 reaches
// it through that text, where it saturates to 9223372036854775807, and fillValue refuses it.
Kind numberKind(const platform::Number& n) {
  if (n.isFloatingPoint() || n.isDecimal()) return Kind::Floating;
  if (n.isUnsignedInteger() && n.uint64Value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Kind::OtherNumber;
  return Kind::Integer;
}

Plain classify(const Value& v) {
  Plain p;
  p.value = &v;
  if (v.isNil()) {
    p.kind = Kind::Nil;
  } else if (v.isString()) {
    p.kind = Kind::String;
  } else if (const platform::Number* n = v.asNumber()) {
    p.number = n;
    p.kind = numberKind(*n);
  } else if (v.isArray()) {
    p.kind = Kind::List;
  } else if (v.isDictionary()) {
    p.kind = Kind::Map;
  } else if (v.isObject()) {
    // Values hold their objects for their whole life, so a raw pointer is safe here.
    const platform::Object* object = v.asObject().get();
    if (auto* boolean = dynamic_cast<const TGBoolean*>(object)) {
      p.kind = Kind::Boolean;
      p.boolean = boolean;
    } else if (dynamic_cast<const TGDistinctZero*>(object)) {
      // A distinct zero reads as the integer 0. value still points at the wrapper, so code that
      // needs the number has to go through number or getInt64.
      p.kind = Kind::Integer;
      p.number = &TGDistinctZero::number();
    } else if (auto* message = dynamic_cast<const TGPValueObject*>(object)) {
      p.kind = Kind::Message;
      p.message = message;
    } else if (auto* byDefault = dynamic_cast<const TGDefaultObject*>(object)) {
      p = classify(byDefault->plain());
    }
  }
  return p;
}

std::string className(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: return "nil";
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean:
    case Value::Kind::Number: return "number";
    case Value::Kind::Data: return "data";
    case Value::Kind::Date: return "date";
    case Value::Kind::Object: return v.asObject()->className();
    default: return "value";
  }
}

/// The shortest text that reads back as the same number. Doubles from 2^63 up
/// are always written with an exponent: as plain digits they would read back
/// as a (saturated) integer. (A float's shortest text has at most nine digits,
/// so it takes the exponent by itself there.)
void appendFloating(std::string& out, const platform::Number& number) {
  const double d = number.doubleValue();
  // For 2^63 the shortest text is 9.223372036854776e+18, which numberWithString can only read as a
  // floating number. The longest result, -1.7976931348623157e+308, has 24 characters and fits the
  // buffer.
  if (number.type() == platform::Number::Type::Double && std::isfinite(d) && std::fabs(d) >= 0x1p63) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(end - buffer));
    size_t e = text.find('e');
    out += text.substr(0, e + 2);               // the mantissa, "e" and the exponent's sign
    if (text.size() - (e + 2) < 2) out += '0';  // at least two exponent digits, as printf writes them
    out += text.substr(e + 2);
    return;
  }
  out += number.description();
}

/// False when the object nests deeper than kMaxNesting.
bool appendText(std::string& out, const Value& object, int depth) {
  // Strings are written without quotes and nil as nothing: a list of 1, "a" and nil becomes [1, a,
  // ] and a map {k=2}. On false, out keeps the part already written, so the caller has to discard
  // it.
  Plain p = classify(object);
  switch (p.kind) {
    case Kind::Nil: return true;  // the default string's text
    case Kind::String: out += p.value->stringView(); return true;
    case Kind::Floating: appendFloating(out, *p.number); return true;
    case Kind::Integer:
    case Kind::OtherNumber: out += p.number->description(); return true;
    case Kind::List: {
      if (depth >= kMaxNesting) return false;
      out += '[';
      bool first = true;
      for (const Value& item : *p.value->asArray()) {
        if (!first) out += ", ";
        first = false;
        if (!appendText(out, item, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::Map: {
      if (depth >= kMaxNesting) return false;
      out += '{';
      bool first = true;
      for (const auto& [key, item] : *p.value->asDictionary()) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += '=';
        if (!appendText(out, item, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    default: out += object.description(); return true;
  }
}

// Fills `out` with the value form of the object; false (logged where it is
// the object's fault) when the whole conversion gives defaultValue.
bool fillValue(const Value& object, TGPValue& out, int depth) {
  // On false, out may be half filled, and one failing item fails the containers around it;
  // objectToValue then drops the message. Only lists and maps are held to the depth limit, so a
  // scalar inside the 100th level still converts.
  Plain p = classify(object);
  if ((p.kind == Kind::List || p.kind == Kind::Map) && depth >= kMaxNesting) {
    logTooDeep();
    return false;
  }
  switch (p.kind) {
    case Kind::Message:
      if (!p.message->value()) break;
      // Compared by pointer: the shared default is taken as a failure and fails this conversion
      // too, without a log, while an empty string in another message is copied as usual.
      if (p.message->value() == TGTypes::defaultValue()) return false;
      out.CopyFrom(*p.message->value());
      return true;
    case Kind::String:
      out.set_type(TGPValue::String);
      out.set_string(std::string(p.value->stringView()));
      return true;
    case Kind::List:
      out.set_type(TGPValue::List);
      for (const Value& item : *p.value->asArray()) {
        TGPValue* converted = out.add_list_item();
        if (!fillValue(item, *converted, depth + 1)) return false;
        // The flag climbs as the recursion returns, so a macro reference deep inside marks each
        // list and map around it.
        if (converted->contains_references()) out.set_contains_references(true);
      }
      return true;
    case Kind::Map:
      out.set_type(TGPValue::Map);
      for (const auto& [key, item] : *p.value->asDictionary()) {
        TGPValue* convertedKey = out.add_map_key();
        convertedKey->set_type(TGPValue::String);
        convertedKey->set_string(key);
        TGPValue* converted = out.add_map_value();
        if (!fillValue(item, *converted, depth + 1)) return false;
        if (converted->contains_references()) out.set_contains_references(true);
      }
      return true;
    case Kind::Floating: {
      // Floating numbers travel as their text.
      out.set_type(TGPValue::String);
      std::string text;
      appendFloating(text, *p.number);
      out.set_string(std::move(text));
      return true;
    }
    case Kind::Integer:
      out.set_type(TGPValue::Integer);
      out.set_integer(TGTypes::getInt64(*p.value));
      return true;
    case Kind::Boolean:
      out.set_type(TGPValue::Boolean);
      out.set_boolean(p.boolean->boolValue());
      return true;
    default: break;
  }
  TGLog::error(platform::format("Converting to Value from unknown object type: %@", className(object)));
  return false;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// The offset of the first character that is not white space or a line break.
size_t skipWhitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++i;
    } else {
      size_t next = i;
      if (!platform::isWhitespaceOrNewline(platform::decodeUTF8(text, next))) break;
      i = next;
    }
  }
  return i;
}

/// Reads a signed decimal integer spanning the whole text, saturating at the limits.
std::optional<int64_t> wholeInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of the minimum
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!platform::isASCIIDigit(text[i])) return std::nullopt;
    // Once above the limit it stays saturated; the digits are still checked.
    auto digit = static_cast<uint64_t>(text[i] - '0');
    // The division tests for overflow before multiplying. With magnitude 922337203685477580, the
    // digit 8 gives exactly 2^63 and is kept, while 9 lowers the bound to 922337203685477579 and
    // sets kLimit + 1.
    if (magnitude <= kLimit) magnitude = magnitude > (kLimit - digit) / 10 ? kLimit + 1 : magnitude * 10 + digit;
  }
  // A magnitude of 2^63 is the minimum itself when negative but one too many when positive, so
  // "9223372036854775808" gives 9223372036854775807. The limit is returned directly because 2^63
  // does not fit in an int64_t to be negated.
  if (negative) return magnitude >= kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return magnitude >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

/// Reads a decimal floating number (sign, digits, "." and fraction, exponent)
/// spanning the whole text. Beyond the double's range it reads as infinity
/// or zero with its sign.
std::optional<double> wholeDouble(std::string_view text) {
  // Checks the grammar by hand before calling from_chars, which would also take "inf" and "nan"
  // and would stop at a trailing character without failing. "12.", ".5" and "1e3" pass; ".", "1e"
  // and "0x10" do not.
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && platform::isASCIIDigit(text[i])) ++i;
    return i - from;
  };
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t numberStart = i;
  size_t intDigits = digits();
  size_t fracDigits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fracDigits = digits();
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  bool negativeExponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    if (digits() == 0) return std::nullopt;  // an exponent without digits leaves "e" unread
  }
  if (i != text.size()) return std::nullopt;
  double result = 0;
  // Starts after the sign, because from_chars rejects a leading plus; the sign is put back at the
  // end.
  auto [end, ec] = std::from_chars(text.data() + numberStart, text.data() + text.size(), result);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves result unchanged when the number is out of range, so the exponent's sign,
    // noted during the scan, decides: 1e400 gives infinity and 1e-400 gives 0.
    result = negativeExponent ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -result : result;
}

// valueToObject at a nesting depth.
Value valueToObjectAt(const TGPValue* value, int depth) {
  // Nil is the failure answer here, and it spreads: one part that does not convert makes the whole
  // list, map or template nil instead of leaving a gap.
  if (!value) return {};
  const TGPValue::Type type = value->type();
  if ((type == TGPValue::List || type == TGPValue::Map || type == TGPValue::Template) && depth >= kMaxNesting) {
    logTooDeep();
    return {};
  }
  switch (type) {
    case TGPValue::String: return Value(value->string());
    case TGPValue::List: {
      platform::ArrayBuilder items;
      items.reserve(static_cast<size_t>(value->list_item_size()));
      for (const TGPValue& item : value->list_item()) {
        Value object = valueToObjectAt(&item, depth + 1);
        if (object.isNil()) return {};
        items.add(std::move(object));
      }
      return items.build();
    }
    case TGPValue::Map: {
      // Keys and values are matched by index below, so unequal lengths would leave one side
      // without a partner.
      if (value->map_key_size() != value->map_value_size()) {
        TGLog::error(platform::format("Converting an invalid value to object: %@", value->ShortDebugString()));
        return {};
      }
      platform::DictionaryBuilder entries;
      entries.reserve(static_cast<size_t>(value->map_key_size()));
      for (int i = 0; i < value->map_key_size(); ++i) {
        Value key = valueToObjectAt(&value->map_key(i), depth + 1);
        if (key.isNil()) return {};
        Value object = valueToObjectAt(&value->map_value(i), depth + 1);
        if (object.isNil()) return {};
        // The dictionary is keyed by text, so a key of another type is written out: the integer 1
        // becomes "1".
        entries.set(std::string(TGTypes::objectToString(key).stringView()), std::move(object));
      }
      return entries.build();
    }
    case TGPValue::MacroReference: TGLog::error("Trying to convert a macro reference to object"); return {};
    case TGPValue::FunctionId: TGLog::error("Trying to convert a function ID to object"); return {};
    case TGPValue::Integer: return Value(static_cast<int64_t>(value->integer()));
    case TGPValue::Template: {
      std::string text;
      for (const TGPValue& token : value->template_token()) {
        Value part = TGTypes::objectToString(valueToObjectAt(&token, depth + 1));
        // Identity tells a failed token, whose nil became the default string, from a token that is
        // truly empty text; the latter simply adds nothing.
        if (TGTypes::isIdentical(part, TGTypes::defaultString())) return {};
        text += part.stringView();
      }
      return Value(std::move(text));
    }
    case TGPValue::Boolean: return Value(TGBoolean::booleanWithBool(value->boolean()));
    default:
      TGLog::error(platform::format("Failed to convert a value of type: %ld", static_cast<long>(value->type())));
      return {};
  }
}

}  // namespace

// MARK: - TGPValueObject and TGDistinctZero

platform::ClassInfo& TGPValueObject::staticClassInfo() {
  static platform::ClassInfo info("TGPValueObject", &platform::Object::staticClassInfo());
  return info;
}

std::string TGPValueObject::description() const { return value_ ? value_->ShortDebugString() : "(null)"; }

bool TGPValueObject::isEqual(const platform::Object& other) const {
  auto* message = dynamic_cast<const TGPValueObject*>(&other);
  if (!message) return false;
  // Reached with at least one null, so comparing the pointers gives true only when both are null.
  if (!value_ || !message->value_) return value_ == message->value_;
  return TGPIsEqual(*value_, *message->value_);
}

platform::ClassInfo& TGDistinctZero::staticClassInfo() {
  static platform::ClassInfo info("TGDistinctZero", &platform::Object::staticClassInfo());
  return info;
}

const platform::Number& TGDistinctZero::number() {
  static const platform::Number zero(0);
  return zero;
}

bool TGDistinctZero::isEqual(const platform::Object& other) const {
  return dynamic_cast<const TGDistinctZero*>(&other) != nullptr;
}

// MARK: - Defaults

const Value& TGTypes::defaultObject() { return Value::nil(); }
const Value& TGTypes::defaultInt64() { return defaults().int64; }
const Value& TGTypes::defaultDouble() { return defaults().doubleValue; }
const Value& TGTypes::defaultNumber() { return defaults().number; }
const Value& TGTypes::defaultString() { return defaults().string; }
const std::shared_ptr<TGBoolean>& TGTypes::defaultBoolean() { return defaults().boolean; }
const Value& TGTypes::defaultList() { return defaults().list; }
const Value& TGTypes::defaultMap() { return defaults().map; }
const TGPValuePtr& TGTypes::defaultValue() { return defaults().value; }

// Two nils are identical, and two objects are when they are the same instance. Values of other
// kinds have no identity: the answer is false even when such a value is compared with itself.
bool TGTypes::isIdentical(const Value& a, const Value& b) {
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  return a.isObject() && b.isObject() && a.asObject() == b.asObject();
}

const platform::Number* TGTypes::asNumber(const Value& object) { return classify(object).number; }

// MARK: - Plain object coercions

Value TGTypes::objectToString(const Value& object) {
  switch (classify(object).kind) {
    case Kind::Nil: return defaultString();
    // Returned as it came, so the default string keeps its identity through this call.
    case Kind::String: return object;
    default: {
      std::string text;
      if (appendText(text, object, 0)) return Value(std::move(text));
      logTooDeep();
      return defaultString();
    }
  }
}

Value TGTypes::objectToNumber(const Value& object) {
  // A number of any kind comes back unchanged, which lets defaultNumber keep its identity.
  if (classify(object).number) return object;
  return parseNumber(objectToString(object).stringView());
}

Value TGTypes::objectToInt64(const Value& object) {
  // Only integers within int64 are taken directly; 2.5 goes through its text and parseInt64. The
  // result is a new plain number, so a distinct zero passed in comes back as an ordinary 0.
  if (isInt64ableNumber(object)) return Value(getInt64(object));
  return parseInt64(objectToString(object).stringView());
}

Value TGTypes::objectToDouble(const Value& object) {
  // An integer takes the longer way: 5 is written as "5", parsed as an integer and turned into 5.0
  // by parseDouble.
  if (isDoubleableNumber(object)) return Value(getDouble(object));
  return parseDouble(objectToString(object).stringView());
}

std::shared_ptr<TGBoolean> TGTypes::objectToBoolean(const Value& object) {
  if (auto boolean = object.as<TGBoolean>()) return boolean;
  return parseBoolean(objectToString(object).stringView());
}

// MARK: - Value message coercions

Value TGTypes::valueToString(const TGPValue* value) { return objectToString(valueToObject(value)); }
// A null or unconvertible message becomes nil, then the default string, which does not parse, so
// the result is the default of the type asked for.
Value TGTypes::valueToNumber(const TGPValue* value) { return objectToNumber(valueToObject(value)); }
Value TGTypes::valueToInt64(const TGPValue* value) { return objectToInt64(valueToObject(value)); }
Value TGTypes::valueToDouble(const TGPValue* value) { return objectToDouble(valueToObject(value)); }
std::shared_ptr<TGBoolean> TGTypes::valueToBoolean(const TGPValue* value) {
  return objectToBoolean(valueToObject(value));
}

// MARK: - Between the two forms

TGPValuePtr TGTypes::objectToValue(const Value& object) {
  Plain p = classify(object);
  // The stored message itself is shared here, not copied; messages nested in a list or map are
  // copied by fillValue.
  if (p.kind == Kind::Message && p.message->value()) return p.message->value();
  auto value = std::make_shared<TGPValue>();
  if (!fillValue(object, *value, 0)) return defaultValue();
  return value;
}

Value TGTypes::valueToObject(const TGPValue* value) { return valueToObjectAt(value, 0); }

// MARK: - Constructors

TGPValuePtr TGTypes::functionIdToValue(std::string_view functionId) {
  auto value = std::make_shared<TGPValue>();
  value->set_type(TGPValue::FunctionId);
  value->set_function_id(std::string(functionId));
  return value;
}

TGPValuePtr TGTypes::macroReferenceToValue(std::string_view macroName, std::span<const int32_t> escapings) {
  auto value = std::make_shared<TGPValue>();
  value->set_type(TGPValue::MacroReference);
  value->set_macro_reference(std::string(macroName));
  // Raised at the leaf; fillValue and templateToValue carry it up to what encloses the reference.
  value->set_contains_references(true);
  for (int32_t code : escapings) {
    if (TGPValue_Escaping_IsValid(code)) value->add_escaping(static_cast<TGPValue_Escaping>(code));
  }
  return value;
}

TGPValuePtr TGTypes::templateToValue(std::span<const TGPValuePtr> tokens) {
  auto value = std::make_shared<TGPValue>();
  value->set_type(TGPValue::Template);
  for (const TGPValuePtr& token : tokens) {
    // The first null ends the template, so the tokens a, null, b give a template of a alone.
    if (!token) break;
    *value->add_template_token() = *token;
    if (token->contains_references()) value->set_contains_references(true);
  }
  return value;
}

// MARK: - Numbers

bool TGTypes::isInt64ableNumber(const Value& object) { return classify(object).kind == Kind::Integer; }

bool TGTypes::isDoubleableNumber(const Value& object) { return classify(object).kind == Kind::Floating; }

int64_t TGTypes::getInt64(const Value& object) {
  const platform::Number* n = asNumber(object);
  if (!n) {
    TGLog::error("getInt64 did not receive NSNumber");
    return 0;
  }
  if (n->isUnsignedInteger()) {
    // Clamped by hand, since a direct cast of a value above the maximum would come out negative.
    uint64_t u = n->uint64Value();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  return n->int64Value();  // floating values saturate, NaN reads 0
}

double TGTypes::getDouble(const Value& object) {
  const platform::Number* n = asNumber(object);
  if (!n) {
    TGLog::error("getDouble did not receive NSNumber");
    return 0.0;
  }
  return n->doubleValue();
}

Value TGTypes::numberWithString(std::string_view text) {
  text.remove_prefix(skipWhitespace(text));
  if (text.empty()) return {};
  // The integer reading comes first to keep all the digits: 9007199254740993 as a double would
  // become 9007199254740992. Texts such as "4.0" or "1e3" fail it and become doubles. Only leading
  // white space is skipped, so "7 " is no number.
  if (auto integer = wholeInteger(text)) return Value(*integer);
  if (auto floating = wholeDouble(text)) return Value(*floating);
  return {};
}

Value TGTypes::parseNumber(std::string_view text) {
  Value number = numberWithString(text);
  if (!number.isNil()) return number;
  TGLog::error(platform::format("Failed to convert %@ to a number.", text));
  return defaultNumber();
}

Value TGTypes::parseInt64(std::string_view text) {
  Value number = parseNumber(text);
  // Tested before getInt64, which would turn the default into an ordinary 0; a failed parse thus
  // gives defaultInt64 and the text "0" a plain 0.
  if (isIdentical(number, defaultNumber())) return defaultInt64();
  return Value(getInt64(number));
}

Value TGTypes::parseDouble(std::string_view text) {
  Value number = parseNumber(text);
  if (isIdentical(number, defaultNumber())) return defaultDouble();
  return Value(getDouble(number));
}

std::shared_ptr<TGBoolean> TGTypes::parseBoolean(std::string_view text) {
  // A null answer keeps text that is no boolean apart from a proper false, which is returned
  // without a log.
  if (auto boolean = TGBoolean::booleanWithString(text)) return boolean;
  TGLog::error(platform::format("Failed to parse an invalid boolean: %@", text));
  return defaultBoolean();
}
