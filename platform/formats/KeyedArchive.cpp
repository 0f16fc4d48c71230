/*
 * Rebuilds a tree of values from the flat object table of a keyed archive. unarchive parses the
 * property list, checks its header entries and hands the root reference to a Reader, whose
 * object() and instance() call each other, through list(), down to the leaves. The first failure
 * is kept in the Reader, cuts further decoding short and makes unarchive return nil with that
 * reason.
 */
#include "platform/formats/KeyedArchive.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/ErrorCodes.h"
#include "platform/core/Format.h"
#include "platform/formats/PropertyList.h"

namespace platform {

namespace {

// Deep enough for any real archive; deeper ones are refused rather than
// allowed to exhaust the stack.
constexpr int kMaxDepth = 512;

// Borrows the object array, so the archive that owns it must outlive the Reader.
class Reader {
 public:
  explicit Reader(const Array& objects) : objects_(objects), visiting_(objects.size(), false) {}

  Value object(const Value& reference, int depth) {
    auto uid = uidOf(reference);
    if (!uid) return fail("a reference is expected");
    return object(*uid, depth);
  }

  const std::string& failure() const { return failure_; }

 private:
  // Accepts a dictionary whose single entry is a non-negative integer: {"CF$UID": 3} gives 3.
  // Booleans are excluded separately because they can pass as numbers, and -1 is turned away
  // before the cast would make it a huge index.
  static std::optional<uint64_t> uidOf(const Value& value) {
    const Dictionary* d = value.asDictionary();
    if (!d || d->size() != 1) return std::nullopt;
    const Value* n = d->find("CF$UID");
    if (!n || !n->isNumber() || n->isBoolean() || !n->asNumber()->isInteger()) return std::nullopt;
    int64_t uid = n->asNumber()->int64Value();
    if (uid < 0) return std::nullopt;
    return static_cast<uint64_t>(uid);
  }

  // Keeps the first reason, the one closest to the cause, since callers may fail in turn while the
  // recursion unwinds.
  Value fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return Value();
  }

  Value object(uint64_t uid, int depth) {
    if (!failure_.empty()) return Value();
    if (uid >= objects_.size())
      return fail(format("the reference %@ points past the %@ objects", uid, objects_.size()));
    // The root is at depth 0 and each list element is one deeper, so depth 512 passes and 513 is
    // refused.
    if (depth > kMaxDepth) return fail("the objects are nested too deeply");
    const Value& stored = objects_[uid];
    if (const std::string* text = stored.asString()) {
      // The text "$null" stands for an absent object and becomes the null value, which is distinct
      // from the nil that fail() returns.
      if (*text == "$null") return Value::null();
      return stored;
    }
    if (stored.isNumber() || stored.isData() || stored.isDate()) return stored;
    const Dictionary* fields = stored.asDictionary();
    if (!fields) return fail(format("object %@ is of an unknown kind", uid));
    // The marks cover only the objects on the current path. Clearing a mark after decoding lets
    // two siblings refer to the same object, while an array that reaches itself is refused.
    if (visiting_[uid]) return fail(format("object %@ contains itself", uid));
    visiting_[uid] = true;
    Value result = instance(uid, *fields, depth);
    visiting_[uid] = false;
    return result;
  }

  std::string className(uint64_t uid, const Dictionary& fields) {
    const Value* reference = fields.find("$class");
    auto classUid = reference ? uidOf(*reference) : std::nullopt;
    if (!classUid || *classUid >= objects_.size()) {
      fail(format("object %@ names no class", uid));
      return {};
    }
    // The class entry is read straight from the table and not through object(), which would demand
    // a "$class" of it too.
    const Value& name = objects_[*classUid]["$classname"];
    if (!name.isString()) {
      fail(format("object %@ names no class", uid));
      return {};
    }
    return std::string(name.stringView());
  }

  // A missing list counts as empty, so a dictionary with neither NS.keys nor NS.objects is an
  // empty one. After a failure the result is cut short, so callers check failure_ before they use
  // it.
  std::vector<Value> list(const Dictionary& fields, std::string_view key, int depth) {
    std::vector<Value> values;
    const Value* references = fields.find(key);
    if (!references) return values;
    const Array* array = references->asArray();
    if (!array) {
      fail(format("\"%@\" is not a list", key));
      return values;
    }
    for (const Value& reference : *array) {
      values.push_back(object(reference, depth + 1));
      if (!failure_.empty()) break;
    }
    return values;
  }

  Value instance(uint64_t uid, const Dictionary& fields, int depth) {
    std::string name = className(uid, fields);
    if (name.empty()) return Value();
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      std::vector<Value> keys = list(fields, "NS.keys", depth);
      std::vector<Value> values = list(fields, "NS.objects", depth);
      if (!failure_.empty()) return Value();
      // Keys and values pair up by position, so 3 keys with 2 values would leave one key without a
      // partner.
      if (keys.size() != values.size())
        return fail(format("dictionary %@ has %@ keys for %@ values", uid, keys.size(), values.size()));
      DictionaryBuilder builder;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].isString()) return fail(format("dictionary %@ has a key that is not text", uid));
        builder.set(std::string(keys[i].stringView()), values[i]);
      }
      return Value(builder.build());
    }
    if (name == "NSArray" || name == "NSMutableArray" || name == "NSSet" || name == "NSMutableSet" ||
        name == "NSOrderedSet" || name == "NSMutableOrderedSet") {
      std::vector<Value> values = list(fields, "NS.objects", depth);
      if (!failure_.empty()) return Value();
      return Value(Array(std::move(values)));
    }
    if (name == "NSString" || name == "NSMutableString") {
      const Value& text = fields["NS.string"];
      if (!text.isString()) return fail(format("string %@ holds no text", uid));
      return text;
    }
    if (name == "NSData" || name == "NSMutableData") {
      const Value& bytes = fields["NS.data"];
      if (!bytes.isData()) return fail(format("data %@ holds no bytes", uid));
      return bytes;
    }
    if (name == "NSDate") {
      const Value& time = fields["NS.time"];
      if (!time.isNumber()) return fail(format("date %@ holds no time", uid));
      // NS.time counts seconds from the reference date, the start of 2001 UTC, so 0 does not mean
      // 1970.
      return Value(Date::fromReferenceDate(time.asNumber()->doubleValue()));
    }
    if (name == "NSNull") return Value::null();
    return fail(format("objects of the class %@ cannot be read", name));
  }

  const Array& objects_;
  std::vector<bool> visiting_;
  std::string failure_;
};

Value refuse(ErrorPtr* error, const std::string& why) {
  if (error)
    *error = Error::make(std::string(kCocoaErrorDomain), KeyedArchive::kReadCorruptError,
                         "The data couldn’t be read because it isn’t in the correct format: " + why + ".");
  return Value();
}

}  // namespace

Value KeyedArchive::unarchive(std::span<const uint8_t> bytes, ErrorPtr* error) {
  ErrorPtr listError;
  Value archive = PropertyList::read(bytes, nullptr, &listError);
  if (archive.isNil())
    return refuse(error, "not a property list (" + (listError ? listError->localizedDescription() : "") + ")");
  if (archive["$archiver"].stringView() != "NSKeyedArchiver") return refuse(error, "not a keyed archive");
  const Array* objects = archive["$objects"].asArray();
  const Value& root = archive["$top"]["root"];
  if (!objects || root.isNil()) return refuse(error, "the archive has no objects or no root");
  Reader reader(*objects);
  Value value = reader.object(root, 0);
  // The failure text decides, not the value: a root that decodes to null is a valid result.
  if (!reader.failure().empty()) return refuse(error, reader.failure());
  return value;
}

}  // namespace platform
