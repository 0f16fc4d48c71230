#pragma once
// The two forms of a tag-manager value and the conversions between them.
//
// Inside a container every value is a TGPValue message. Everywhere else the
// tag manager works with plain objects, held as platform::Value:
//   - a string;
//   - a number, integer-typed or floating-typed by how it was made: integers
//     of every width are integer-typed (booleans made as numbers too, as 0 or
//     1; an unsigned number counts only while it fits in 64 signed bits), float,
//     double and decimal numbers are floating-typed;
//   - a boolean: a TGBoolean, never a number;
//   - a list (platform::Array) or a map (platform::Dictionary, text keys, in
//     insertion order);
//   - a TGPValue itself, as a TGPValueObject;
//   - nil.
//
// Every conversion that fails logs an error through TGLog and answers nil or
// the target type's shared default. The defaults are recognised by identity
// only (TGTypes::isIdentical), never by equality: each is an object of its
// own that survives being copied into lists, maps and TGPValueAndStatic,
// while it still prints and computes as "", 0, false, [] or {}.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Object.h"
#include "platform/core/Value.h"
#include "tagmanager/TGBoolean.h"
#include "tagmanager/TGDistinctZero.h"
#include "tagmanager/TGPMessages.h"

/// A value message held as a plain object; objectToValue hands back the very
/// message it holds.
class TGPValueObject : public platform::Object {
  PLATFORM_OBJECT(TGPValueObject)

 public:
  explicit TGPValueObject(TGPValuePtr value) : value_(std::move(value)) {}
  /// The message as a plain object.
  static platform::Value object(TGPValuePtr value) {
    return platform::Value(std::make_shared<TGPValueObject>(std::move(value)));
  }

  const TGPValuePtr& value() const { return value_; }
  /// The message in one-line text form.
  std::string description() const override;
  /// Another TGPValueObject whose message is equal field by field.
  bool isEqual(const platform::Object& other) const override;

 private:
  TGPValuePtr value_;
};

class TGTypes {
 public:
  // The shared defaults, made once and handed out as the same objects on every call.

  /// nil.
  static const platform::Value& defaultObject();
  /// Three distinct zeros.
  static const platform::Value& defaultInt64();
  static const platform::Value& defaultDouble();
  static const platform::Value& defaultNumber();
  /// An empty string object made for this purpose.
  static const platform::Value& defaultString();
  /// A false TGBoolean made for this purpose (not TGBoolean::no()).
  static const std::shared_ptr<TGBoolean>& defaultBoolean();
  /// An empty list and an empty map.
  static const platform::Value& defaultList();
  static const platform::Value& defaultMap();
  /// A String value holding the empty string: objectToValue of defaultString.
  static const TGPValuePtr& defaultValue();

  /// The same object: both nil, or both holding the very same object. Strings
  /// and numbers that are not defaults have no identity and never match.
  static bool isIdentical(const platform::Value& a, const platform::Value& b);
  /// The number of a plain object (a distinct zero reads as its integer 0), or nullptr.
  static const platform::Number* asNumber(const platform::Value& object);

  // Plain object to text, number, boolean.

  /// nil gives defaultString; a list "[a, b]", a map "{k=v, k2=v2}" (recursively);
  /// a number its standard text (a floating number in the shortest form that
  /// numberWithString reads back to the same double); a string itself (the
  /// default string included); anything else its description.
  static platform::Value objectToString(const platform::Value& object);
  /// A number is returned as it is (distinct zeros included); anything else is
  /// parseNumber of its text.
  static platform::Value objectToNumber(const platform::Value& object);
  /// An integer-typed number as a new integer number; anything else parseInt64 of its text.
  static platform::Value objectToInt64(const platform::Value& object);
  /// A floating-typed number as a new double; anything else parseDouble of its text.
  static platform::Value objectToDouble(const platform::Value& object);
  /// A TGBoolean is returned as it is; anything else is parseBoolean of its
  /// text (so numbers give defaultBoolean).
  static std::shared_ptr<TGBoolean> objectToBoolean(const platform::Value& object);

  // Value message to text, number, boolean: valueToObject, then the object coercion.

  static platform::Value valueToString(const TGPValue* value);
  static platform::Value valueToNumber(const TGPValue* value);
  static platform::Value valueToInt64(const TGPValue* value);
  static platform::Value valueToDouble(const TGPValue* value);
  static std::shared_ptr<TGBoolean> valueToBoolean(const TGPValue* value);

  // Between the two forms.

  /// A new value message of the object (a TGPValueObject's own message, not a
  /// copy); defaultValue when the object, or anything inside it, has no value form.
  static TGPValuePtr objectToValue(const platform::Value& object);
  /// The plain object of a value message, or nil (nil value, macro reference,
  /// function id, tag reference, a map of unequal halves, or a part that gives nil).
  /// A map's keys are texts: a key that converts to anything but a string is
  /// keyed by its text.
  static platform::Value valueToObject(const TGPValue* value);

  // Constructors.

  static TGPValuePtr functionIdToValue(std::string_view functionId);
  /// A MacroReference value with references marked and a copy of the escaping
  /// codes (codes that are no TGPValue_Escaping cannot be held and are left out).
  static TGPValuePtr macroReferenceToValue(std::string_view macroName, std::span<const int32_t> escapings = {});
  /// A Template of the tokens in order, up to the first nullptr; references are
  /// marked when any token has them.
  static TGPValuePtr templateToValue(std::span<const TGPValuePtr> tokens);

  // Numbers.

  static bool isInt64ableNumber(const platform::Value& object);
  static bool isDoubleableNumber(const platform::Value& object);
  /// The number's signed 64-bit value (floating and unsigned values saturate
  /// at the limits, NaN reads 0); for anything else logs an error and gives 0.
  static int64_t getInt64(const platform::Value& object);
  /// The number's double value; for anything else logs an error and gives 0.0.
  static double getDouble(const platform::Value& object);

  /// The number the whole text spells after leading white space: a signed
  /// decimal integer (beyond 64 bits it saturates at the limit) as an integer,
  /// else a decimal floating number ("." whatever the locale) as a double;
  /// nil for anything else, trailing characters of any kind included.
  static platform::Value numberWithString(std::string_view text);
  /// numberWithString, or defaultNumber with the error logged.
  static platform::Value parseNumber(std::string_view text);
  /// parseNumber as a new integer number (floating truncated toward zero,
  /// saturated at the limits), or defaultInt64.
  static platform::Value parseInt64(std::string_view text);
  /// parseNumber as a new double, or defaultDouble.
  static platform::Value parseDouble(std::string_view text);
  /// "true" or "false" in any letter case, or defaultBoolean with the error logged.
  static std::shared_ptr<TGBoolean> parseBoolean(std::string_view text);
};
