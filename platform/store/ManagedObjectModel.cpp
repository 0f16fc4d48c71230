/*
 * Builds the schema of a store and converts values to the kinds it declares. The withDescription
 * functions parse maps from the outside in, model to entity to property, checking keys and kinds
 * of value. The parsed entities then go through ManagedObjectModel::create, which checks names,
 * types, defaults and relationship targets, so models from code and from maps meet the same rules
 * there. The first problem ends the work, and its error goes to the caller if one was asked for.
 * coerceAttributeValue serves both the check of defaults and callers with values to store.
 */
#include "platform/store/ManagedObjectModel.h"

#include <cmath>
#include <limits>
#include <set>

#include "platform/core/Format.h"
#include "platform/store/StoreError.h"
#include "platform/store/ValueCodec.h"

namespace platform {

namespace {

// Gives the general validation code. Numbers outside an integer's range don't come through here,
// because coerceAttributeValue reports them with codes of their own.
ErrorPtr modelError(std::string description) {
  return Error::make(std::string(kCocoaErrorDomain), kValidationValueError, std::move(description));
}

// Returns false in each case, so a bool function can report and leave in one statement; functions
// returning a pointer or an optional call it and then return their own empty result. A null
// `error` just drops the message.
bool fail(ErrorPtr* error, std::string description) {
  if (error) *error = modelError(std::move(description));
  return false;
}

// Only ASCII letters count, whatever the locale. The first character has the stricter test: "a_1"
// passes, while "_a", "1a" and the empty text fail.
bool isName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Takes the raw number so that a code from a description can be tested before it is cast to
// AttributeType. The list must match the enum: a type added there also needs a case here, in
// typeName and in coerceAttributeValue.
bool isKnownType(uint64_t code) {
  switch (code) {
    case 100:
    case 200:
    case 300:
    case 500:
    case 700:
    case 800:
    case 900:
    case 1000:
    case 1800: return true;
    default: return false;
  }
}

const char* typeName(AttributeType t) {
  switch (t) {
    case AttributeType::Integer16: return "a 16-bit integer";
    case AttributeType::Integer32: return "a 32-bit integer";
    case AttributeType::Integer64: return "a 64-bit integer";
    case AttributeType::Double: return "a number";
    case AttributeType::String: return "a text";
    case AttributeType::Boolean: return "a boolean";
    case AttributeType::Date: return "a date";
    case AttributeType::Binary: return "data";
    case AttributeType::Transformable: return "a value without objects";
  }
  // Reached only by a number cast to AttributeType that matches no enumerator.
  return "?";
}

// Reads the keys of a description map: each key must be one of `known`.
bool checkKeys(const Dictionary& d, std::initializer_list<std::string_view> known, std::string_view what,
               ErrorPtr* error) {
  // An unknown key is an error rather than ignored, so a misspelled "optionl" is reported instead
  // of silently leaving the default in force. An empty map passes; missing keys are left to the
  // readers below.
  for (const auto& [key, value] : d) {
    bool ok = false;
    for (auto k : known) ok = ok || key == k;
    if (!ok) return fail(error, format("The %@ description has the unknown key \"%@\".", what, key));
  }
  return true;
}

bool readText(const Dictionary& d, std::string_view key, std::string& out, bool required, std::string_view what,
              ErrorPtr* error) {
  const Value* v = d.find(key);
  // A missing key and an explicit null are treated alike. When the key is not required, `out`
  // stays untouched and keeps the value the caller gave it.
  if (!v || v->isNilOrNull()) {
    if (required) return fail(error, format("The %@ description has no \"%@\".", what, key));
    return true;
  }
  if (!v->isString()) return fail(error, format("The \"%@\" of a %@ description must be a text.", key, what));
  out = *v->asString();
  return true;
}

bool readBool(const Dictionary& d, std::string_view key, bool& out, ErrorPtr* error) {
  const Value* v = d.find(key);
  if (!v || v->isNilOrNull()) return true;
  // Booleans are read as numbers here, so a plain number is accepted as well. A missing or null
  // key keeps the field's initial value, which is true for `optional` and false for `indexed`.
  if (!v->isNumber()) return fail(error, format("The \"%@\" of an attribute description must be a boolean.", key));
  out = v->boolValue();
  return true;
}

bool checkEntity(const EntityDescription& e, ErrorPtr* error) {
  if (!isName(e.name)) return fail(error, format("\"%@\" is not a valid entity name.", e.name));
  // One set serves both relationships and attributes, since the two share a single namespace: a
  // relationship "start" and an attribute "start" in the same entity are rejected.
  std::set<std::string_view> names;
  for (const auto& r : e.relationships) {
    if (!isName(r.name)) return fail(error, format("\"%@\" is not a valid relationship name in %@.", r.name, e.name));
    if (!names.insert(r.name).second)
      return fail(error, format("The entity %@ has two properties named \"%@\".", e.name, r.name));
  }
  for (const auto& a : e.attributes) {
    if (!isName(a.name)) return fail(error, format("\"%@\" is not a valid attribute name in %@.", a.name, e.name));
    if (!names.insert(a.name).second)
      return fail(error, format("The entity %@ has two properties named \"%@\".", e.name, a.name));
    // Needed for entities built in code, where the enum can hold any number cast to it; those
    // parsed from a map have had their code tested already.
    if (!isKnownType(static_cast<uint64_t>(a.type)))
      return fail(error, format("The attribute %@.%@ has the unsupported type %u.", e.name, a.name,
                                static_cast<unsigned>(a.type)));
    // A separate error object, because its text is used in the message below even when the caller
    // passed no `error`. The coerced value is only a test of fit; the description keeps the
    // default as it was given.
    ErrorPtr problem;
    if (!a.defaultValue.isNilOrNull() && !coerceAttributeValue(a, a.defaultValue, &problem))
      return fail(error, format("The default value of %@.%@ does not fit: %@", e.name, a.name,
                                problem->localizedDescription()));
  }
  return true;
}

}  // namespace

// An empty optional means failure, while an optional holding a nil Value is a successful result.
// Whether the attribute is mandatory is not examined here, so nil passes for any attribute and
// that rule has to be applied by the caller.
std::optional<Value> coerceAttributeValue(const AttributeDescription& a, const Value& value, ErrorPtr* error) {
  auto wrongKind = [&]() -> std::optional<Value> {
    if (error)
      *error =
          modelError(format("The value of \"%@\" must be %@, not %@.", a.name, typeName(a.type), value.description()));
    return std::nullopt;
  };
  // Null becomes nil for the typed kinds. A transformable attribute lets null through to the codec
  // test below, so that null and nil stay distinct there.
  if (value.isNil() || (value.isNull() && a.type != AttributeType::Transformable)) return Value();
  switch (a.type) {
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64: {
      const Number* n = value.asNumber();
      if (!n) return wrongKind();
      int64_t v;
      bool tooLarge = false, tooSmall = false;
      // Unsigned numbers come first because the cast to int64_t can turn a large one negative. The
      // flag is taken from the unsigned value before that: 18446744073709551615 gives v = -1, but
      // tooLarge is already set.
      if (n->isUnsignedInteger()) {
        uint64_t u = n->uint64Value();
        tooLarge = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        v = static_cast<int64_t>(u);
      } else if (n->isInteger()) {
        v = n->int64Value();
      } else {
        double d = n->doubleValue();
        // A floating-point number is accepted only when it is whole: 3.0 becomes 3, while 2.5,
        // infinity and NaN are of the wrong kind rather than rounded.
        if (!std::isfinite(d) || d != std::floor(d)) return wrongKind();
        // The bounds are 2^63 and -2^63, both exact as doubles. The upper test uses >= because
        // 2^63 is one more than the largest int64_t, which a double cannot represent exactly; the
        // lower uses < because -2^63 itself still fits.
        tooLarge = d >= 9223372036854775808.0;
        tooSmall = d < -9223372036854775808.0;
        v = n->int64Value();
      }
      int64_t lo = a.type == AttributeType::Integer16   ? std::numeric_limits<int16_t>::min()
                   : a.type == AttributeType::Integer32 ? std::numeric_limits<int32_t>::min()
                                                        : std::numeric_limits<int64_t>::min();
      int64_t hi = a.type == AttributeType::Integer16   ? std::numeric_limits<int16_t>::max()
                   : a.type == AttributeType::Integer32 ? std::numeric_limits<int32_t>::max()
                                                        : std::numeric_limits<int64_t>::max();
      // Once one flag is set, `v` may not hold the real number, so each test is skipped when the
      // other flag is up and both can never be true. For Integer16 the range is -32768 to 32767:
      // 40000 sets tooLarge, -40000 sets tooSmall, and a wrapped -1 stays too large.
      tooLarge = tooLarge || (!tooSmall && v > hi);
      tooSmall = tooSmall || (!tooLarge && v < lo);
      if (tooLarge || tooSmall) {
        if (error)
          *error =
              Error::make(std::string(kCocoaErrorDomain),
                          tooLarge ? kValidationNumberTooLargeError : kValidationNumberTooSmallError,
                          format("The value %@ does not fit %@ (%@).", value.description(), a.name, typeName(a.type)));
        return std::nullopt;
      }
      // The result is built with the C++ type of the attribute's width, whatever type the number
      // came in; the range check above makes these casts lossless.
      if (a.type == AttributeType::Integer16) return Value(static_cast<short>(v));
      if (a.type == AttributeType::Integer32) return Value(static_cast<int>(v));
      return Value(static_cast<long long>(v));
    }
    case AttributeType::Double:
      if (!value.isNumber()) return wrongKind();
      return Value(value.asNumber()->doubleValue());
    case AttributeType::Boolean:
      if (!value.isNumber()) return wrongKind();
      return Value(value.asNumber()->boolValue());
    case AttributeType::String:
      if (!value.isString()) return wrongKind();
      return value;
    case AttributeType::Date:
      if (!value.isDate()) return wrongKind();
      return value;
    case AttributeType::Binary:
      if (!value.isData()) return wrongKind();
      return value;
    case AttributeType::Transformable:
      // The codec decides what is acceptable, so the set of transformable values follows
      // ValueCodec and is not listed here.
      if (!ValueCodec::canEncode(value)) return wrongKind();
      return value;
  }
  // Every case above returns, so this is reached only when `type` holds a number that is no
  // enumerator.
  return wrongKind();
}

// ---- descriptions ----

std::optional<AttributeDescription> AttributeDescription::withDescription(const Dictionary& d, ErrorPtr* error) {
  if (!checkKeys(d, {"name", "attributeType", "optional", "indexed", "defaultValue", "attributeValueClassName"},
                 "attribute", error))
    return std::nullopt;
  AttributeDescription a;
  if (!readText(d, "name", a.name, true, "attribute", error)) return std::nullopt;
  const Value* type = d.find("attributeType");
  // The order matters: the value must be present, a number and an integer before its code is
  // looked up, and only a known code gets as far as the cast below.
  if (!type || !type->isNumber() || !type->asNumber()->isInteger() || !isKnownType(type->asNumber()->uint64Value())) {
    fail(error, format("The attribute \"%@\" has no supported \"attributeType\" (%@).", a.name,
                       type ? type->description() : std::string("none")));
    return std::nullopt;
  }
  a.type = static_cast<AttributeType>(type->asNumber()->uint64Value());
  if (!readBool(d, "optional", a.optional, error) || !readBool(d, "indexed", a.indexed, error) ||
      !readText(d, "attributeValueClassName", a.valueClassName, false, "attribute", error))
    return std::nullopt;
  // Stored as read, without comparing it to the type. ManagedObjectModel::create does that later,
  // so a text default on an Integer16 attribute parses here and is refused there.
  if (const Value* v = d.find("defaultValue")) a.defaultValue = *v;
  return a;
}

Dictionary AttributeDescription::toDescription() const {
  DictionaryBuilder b;
  b.set("name", Value(name));
  b.set("attributeType", Value(static_cast<unsigned long long>(type)));
  b.set("optional", Value(optional));
  b.set("indexed", Value(indexed));
  // Only nil is left out. A null default is written, since it is a value in its own right for a
  // transformable attribute.
  if (!defaultValue.isNil()) b.set("defaultValue", defaultValue);
  if (!valueClassName.empty()) b.set("attributeValueClassName", Value(valueClassName));
  return b.build();
}

std::optional<RelationshipDescription> RelationshipDescription::withDescription(const Dictionary& d, ErrorPtr* error) {
  if (!checkKeys(d, {"name", "destinationEntity"}, "relationship", error)) return std::nullopt;
  RelationshipDescription r;
  if (!readText(d, "name", r.name, true, "relationship", error) ||
      !readText(d, "destinationEntity", r.destinationEntity, true, "relationship", error))
    return std::nullopt;
  return r;
}

Dictionary RelationshipDescription::toDescription() const {
  return Dictionary{{"name", Value(name)}, {"destinationEntity", Value(destinationEntity)}};
}

namespace {

// The position of the property of that name in the list.
template <class Property>
std::optional<size_t> indexNamed(const std::vector<Property>& properties, std::string_view n) {
  for (size_t i = 0; i < properties.size(); ++i)
    if (properties[i].name == n) return i;
  return std::nullopt;
}

}  // namespace

const RelationshipDescription* EntityDescription::relationship(std::string_view n) const {
  auto i = indexNamed(relationships, n);
  return i ? &relationships[*i] : nullptr;
}

std::optional<size_t> EntityDescription::relationshipIndex(std::string_view n) const {
  return indexNamed(relationships, n);
}

// Relationship columns follow all attributes, so relationship i is at attributes.size() + i: with
// three attributes, the second relationship is column 4, counting from 0. They keep the default
// `optional` of true, which lets nil stand for no reference.
std::vector<AttributeDescription> EntityDescription::storedColumns() const {
  std::vector<AttributeDescription> columns = attributes;
  for (const auto& r : relationships) columns.push_back({.name = r.name, .type = AttributeType::Integer64});
  return columns;
}

const AttributeDescription* EntityDescription::attribute(std::string_view n) const {
  // The pointer leads into the entity's own vector, so it lasts only as long as the entity lives
  // and the vector is not changed.
  auto i = indexNamed(attributes, n);
  return i ? &attributes[*i] : nullptr;
}

std::optional<size_t> EntityDescription::attributeIndex(std::string_view n) const { return indexNamed(attributes, n); }

std::optional<EntityDescription> EntityDescription::withDescription(const Dictionary& d, ErrorPtr* error) {
  if (!checkKeys(d, {"name", "managedObjectClassName", "properties"}, "entity", error)) return std::nullopt;
  EntityDescription e;
  if (!readText(d, "name", e.name, true, "entity", error) ||
      !readText(d, "managedObjectClassName", e.managedObjectClassName, false, "entity", error))
    return std::nullopt;
  if (const Value* props = d.find("properties"); props && !props->isNilOrNull()) {
    if (!props->isArray()) {
      fail(error, format("The \"properties\" of the entity %@ must be a list.", e.name));
      return std::nullopt;
    }
    for (const Value& p : *props->asArray()) {
      if (!p.isDictionary()) {
        fail(error, format("A property of the entity %@ is not a map.", e.name));
        return std::nullopt;
      }
      // The presence of this key alone makes a property a relationship. A map that also has
      // "attributeType" then fails as having an unknown key, and one with a null destination fails
      // as lacking it.
      if (p.asDictionary()->find("destinationEntity")) {
        auto r = RelationshipDescription::withDescription(*p.asDictionary(), error);
        if (!r) return std::nullopt;
        e.relationships.push_back(std::move(*r));
        continue;
      }
      auto a = AttributeDescription::withDescription(*p.asDictionary(), error);
      if (!a) return std::nullopt;
      e.attributes.push_back(std::move(*a));
    }
  }
  return e;
}

Dictionary EntityDescription::toDescription() const {
  // Attributes are written before relationships, so a description that mixed them comes back
  // regrouped, with the order inside each group kept.
  ArrayBuilder props;
  for (const auto& a : attributes) props.add(Value(a.toDescription()));
  for (const auto& r : relationships) props.add(Value(r.toDescription()));
  DictionaryBuilder b;
  b.set("name", Value(name));
  if (!managedObjectClassName.empty()) b.set("managedObjectClassName", Value(managedObjectClassName));
  b.set("properties", Value(props.build()));
  return b.build();
}

// ---- model ----

ManagedObjectModelPtr ManagedObjectModel::create(std::vector<EntityDescription> entities, ErrorPtr* error) {
  // Holds views into the names in `entities`, so the vector is moved into the model only after the
  // last lookup.
  std::set<std::string_view> names;
  for (const auto& e : entities) {
    if (!checkEntity(e, error)) return nullptr;
    if (!names.insert(e.name).second) {
      fail(error, format("The model has two entities named \"%@\".", e.name));
      return nullptr;
    }
  }
  // A second pass, because an entity may refer to itself or to one further down the list; all
  // names must be collected before a destination can be called missing.
  for (const auto& e : entities) {
    for (const auto& r : e.relationships) {
      if (!names.contains(r.destinationEntity)) {
        fail(error, format("The relationship %@.%@ leads to \"%@\", which the model does not have.", e.name, r.name,
                           r.destinationEntity));
        return nullptr;
      }
    }
  }
  return std::make_shared<const ManagedObjectModel>(std::move(entities));
}

ManagedObjectModelPtr ManagedObjectModel::withDescription(const Dictionary& d, ErrorPtr* error) {
  if (!checkKeys(d, {"entities"}, "model", error)) return nullptr;
  std::vector<EntityDescription> entities;
  // A missing or null list gives no entities, and create accepts that as an empty model.
  if (const Value* list = d.find("entities"); list && !list->isNilOrNull()) {
    if (!list->isArray()) {
      fail(error, "The \"entities\" of a model description must be a list.");
      return nullptr;
    }
    for (const Value& item : *list->asArray()) {
      if (!item.isDictionary()) {
        fail(error, "An entity of the model description is not a map.");
        return nullptr;
      }
      auto e = EntityDescription::withDescription(*item.asDictionary(), error);
      if (!e) return nullptr;
      entities.push_back(std::move(*e));
    }
  }
  return create(std::move(entities), error);
}

const EntityDescription* ManagedObjectModel::entity(std::string_view name) const {
  for (const auto& e : entities_)
    if (e.name == name) return &e;
  return nullptr;
}

std::optional<size_t> ManagedObjectModel::entityIndex(std::string_view name) const {
  for (size_t i = 0; i < entities_.size(); ++i)
    if (entities_[i].name == name) return i;
  return std::nullopt;
}

Dictionary ManagedObjectModel::toDescription() const {
  ArrayBuilder list;
  for (const auto& e : entities_) list.add(Value(e.toDescription()));
  return Dictionary{{"entities", Value(list.build())}};
}

bool ManagedObjectModel::isCompatible(const ManagedObjectModel& other) const {
  // Names are unique within a checked model, so equal counts plus a one-way lookup prove that both
  // sides match: {a, b} against {a, c} passes the count but fails on b. Order is not compared.
  if (entities_.size() != other.entities_.size()) return false;
  for (const auto& e : entities_) {
    const EntityDescription* o = other.entity(e.name);
    if (!o || o->attributes.size() != e.attributes.size() || o->relationships.size() != e.relationships.size())
      return false;
    for (const auto& r : e.relationships) {
      const RelationshipDescription* s = o->relationship(r.name);
      if (!s || s->destinationEntity != r.destinationEntity) return false;
    }
    for (const auto& a : e.attributes) {
      const AttributeDescription* b = o->attribute(a.name);
      if (!b || b->type != a.type || b->optional != a.optional) return false;
    }
  }
  return true;
}

}  // namespace platform
