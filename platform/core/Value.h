#pragma once
// The dynamic value every subsystem passes around: nil, the null object,
// booleans and numbers, UTF-8 text, bytes, dates, arrays, dictionaries and
// the system's own reference objects. Containers are immutable and shared,
// so copying a value is cheap; ArrayBuilder and DictionaryBuilder fill them.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/Number.h"
#include "platform/core/SharedBlock.h"

namespace platform {

class Object;
class Value;

/// Immutable shared bytes.
class Data {
 public:
  Data() = default;
  explicit Data(std::vector<uint8_t> bytes);
  Data(const void* bytes, size_t size);
  static Data fromString(std::string_view text) { return Data(text.data(), text.size()); }

  const uint8_t* bytes() const { return bytes_ ? bytes_.get()->data() : nullptr; }
  size_t size() const { return bytes_ ? bytes_.get()->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> span() const { return {bytes(), size()}; }
  /// The bytes as characters (for text that is known to be UTF-8).
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes()), size()}; }
  /// "<0a0b0c0d 0e>": hex in groups of four bytes.
  std::string description() const;

  friend bool operator==(const Data& a, const Data& b);

 private:
  detail::BoxRef<std::vector<uint8_t>> bytes_;
};

/// A moment in time, held as seconds since 1970-01-01 00:00:00 GMT.
class Date {
 public:
  /// Seconds from 1970 to the platform's reference date, 2001-01-01 GMT.
  static constexpr double kReferenceDateOffset = 978307200.0;

  constexpr Date() = default;
  constexpr explicit Date(double secondsSince1970) : seconds_(secondsSince1970) {}
  static constexpr Date fromReferenceDate(double seconds) { return Date(seconds + kReferenceDateOffset); }
  /// The system's wall clock.
  static Date now();

  constexpr double secondsSince1970() const { return seconds_; }
  constexpr double secondsSinceReferenceDate() const { return seconds_ - kReferenceDateOffset; }
  constexpr double secondsSince(const Date& earlier) const { return seconds_ - earlier.seconds_; }
  constexpr Date addingSeconds(double s) const { return Date(seconds_ + s); }
  /// "2001-01-01 00:00:00 +0000".
  std::string description() const;

  friend constexpr auto operator<=>(const Date&, const Date&) = default;

 private:
  double seconds_ = 0;
};

class Array;
class Dictionary;
class TextArena;
class ContainerArena;

namespace detail {
struct NullTag {
  friend bool operator==(NullTag, NullTag) { return true; }
};

/// The count as a container's block holds it; a count past 2^32 - 1 throws
/// std::length_error, never wraps.
uint32_t containerCount(size_t count);

void freeArrayBlock(SharedBlock* block);
void freeDictionaryBlock(SharedBlock* block);

/// Key texts kept once for many dictionaries, which hold the store.
struct KeyStore;
void freeKeyStore(SharedBlock* block);
using KeyStoreRef = BlockRef<freeKeyStore>;

/// A key text in a store with its hash, which a builder's index takes
/// instead of hashing the text again, and what the table's builders learnt
/// of the dictionaries it was found in: objects of one shape repeat their
/// keys in order, so a builder tries the key that followed this one last time
/// before looking a key up. The links and the mark are read and written only
/// by the thread using the table the store belongs to.
struct StoredKey {
  std::string text;
  uint32_t hash = 0;
  /// The last dictionary a nested builder closed with this key, so a repeat
  /// shows without a table of its own.
  mutable uint32_t mark = 0;
  const SharedBlock* store = nullptr;  // the store it lies in
  /// The keys that followed this one in the last dictionaries filled (the
  /// same key may be found in objects of two shapes in turn), the latest first.
  mutable const StoredKey* next[2] = {};
  /// The same for the first key of the dictionaries found in this key's value.
  mutable const StoredKey* child[2] = {};
};

inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Whether two texts of the same length `n` are equal. Keys are mostly short:
// up to 16 bytes they are compared as two overlapping words each, in line,
// without a call to the C library; the first and last words tell most keys
// that differ apart at once.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    if (load64(a + n - 8) != load64(b + n - 8) || load64(a) != load64(b)) return false;
    return n <= 16 || std::memcmp(a + 8, b + 8, n - 16) == 0;
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

[[gnu::always_inline]] inline bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// An array's block: the elements follow the header.
struct alignas(8) ArrayBlock : SharedBlock {
  uint32_t size = 0;
};
}  // namespace detail

/// An immutable, shared, ordered list of values.
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<Value> values);
  explicit Array(std::vector<Value> values);

  size_t size() const { return block_ ? static_cast<const detail::ArrayBlock*>(block_.get())->size : 0; }
  bool empty() const { return !block_; }
  /// The element, or nil when the index is out of range.
  inline const Value& operator[](size_t index) const;
  inline const Value* begin() const;
  inline const Value* end() const;
  /// The elements, in place.
  inline std::span<const Value> items() const;
  std::string description() const;

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend class ArrayBuilder;
  // Reference count and elements in one allocation; none when empty.
  detail::BlockRef<detail::freeArrayBlock> block_;
};

/// An immutable, shared dictionary with text keys, in insertion order.
class Dictionary {
 public:
  /// An entry as constructors and builders take it.
  using Entry = std::pair<std::string, Value>;
  /// An entry as the dictionary keeps it and iteration yields it: its key
  /// text, which the dictionary keeps (or shares with the other dictionaries
  /// a reader built), and its value.
  struct StoredEntry;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);

  inline size_t size() const;
  bool empty() const { return !block_; }
  /// The value under the key, or null when absent.
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  /// The value under the key, or nil when absent.
  const Value& operator[](std::string_view key) const;
  inline const StoredEntry* begin() const;
  inline const StoredEntry* end() const;
  std::vector<std::string> keys() const;
  std::string description() const;

  /// Same keys with equal values, in any order.
  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  friend class DictionaryBuilder;
  friend class NestedDictionaryBuilder;
  // Reference count, entries and their index in one allocation; none when empty.
  detail::BlockRef<detail::freeDictionaryBlock> block_;
};

class KeyTable;

namespace detail {

struct BuilderEntry;

/// A dictionary being filled: entries in insertion order and, once there are
/// more than a few, their keys' hashes and an index over them. Entries set
/// after the first `checked` ones wait at the end; `check` puts each in turn
/// as set() promises: a repeated key takes its first place and last value, a
/// nil value removes the key.
struct DictionaryStorage {
  std::vector<BuilderEntry> entries;
  KeyStoreRef store;             // the store the shared keys lie in
  std::vector<uint32_t> hashes;  // while indexed, one per checked entry
  std::vector<uint32_t> slots;   // open addressing: entry index + 1, 0 for empty
  size_t checked = 0;

  static constexpr size_t kIndexThreshold = 16;
  static uint32_t hash(std::string_view key);
  bool indexed() const { return !slots.empty(); }
  void check();
  /// Checks once as many entries wait as have been checked (and more than a
  /// few), so setting one key over and over keeps few entries.
  void checkIfManyWait();
  void checkOneByOne();
  /// The checked entry's index under the key, or -1.
  long indexOf(std::string_view key) const;
  void erase(size_t index);
  void clear();
  /// Indexes the checked entries when there are more than a few.
  void rebuildIndex();
  /// Indexes the checked entries in a table with room for `room`, hashing those not hashed yet.
  void indexChecked(size_t room);
};

}  // namespace detail

/// Fills a Dictionary. Setting an existing key replaces its value in place.
/// A builder used again after build() keeps the room it had grown.
class DictionaryBuilder {
 public:
  DictionaryBuilder();
  explicit DictionaryBuilder(const Dictionary& from);
  /// Takes the entries in their order, as if each were set in turn: a repeated
  /// key keeps its first place and its last value, a nil value removes it.
  explicit DictionaryBuilder(std::vector<Dictionary::Entry> entries);
  DictionaryBuilder(DictionaryBuilder&&) noexcept;
  DictionaryBuilder& operator=(DictionaryBuilder&&) noexcept;
  ~DictionaryBuilder();

  /// Sets the key; a nil value removes it.
  void set(std::string key, Value value);
  /// Adds the key and gives the place for its value, to be filled in before
  /// the builder is next changed or read: the same as set(key, value) without
  /// moving the value into place. A value left nil removes the key.
  Value& emplace(std::string_view key);
  /// The same with the key text kept once in the table, for the
  /// dictionaries it fills to share.
  Value& emplace(KeyTable& table, std::string_view key);
  bool remove(std::string_view key);
  Value* find(std::string_view key);
  void reserve(size_t n);
  size_t size() const;
  bool empty() const { return size() == 0; }
  /// Moves the entries into an exactly sized dictionary; the builder is empty afterwards.
  Dictionary build() { return build(nullptr); }
  /// The same, with the dictionary's room from the arena.
  Dictionary build(ContainerArena& arena) { return build(&arena); }

 private:
  Dictionary build(ContainerArena* arena);

  // Reading the size checks the keys set since the last check.
  mutable detail::DictionaryStorage storage_;
};

namespace detail {
/// The parts of a value's storage: each starts with the value's kind, so the
/// kind reads the same through any of them (a number keeps it in its first byte).
struct ValueHead {
  uint8_t kind;
};
template <class T>
struct ValueSlot {
  uint8_t kind;
  T item;
};
/// A block of texts: its holders, how many std::string texts follow, the
/// texts. A text made alone has a block of its own holding one.
struct alignas(std::string) TextBlock : SharedBlock {
  uint32_t count = 0;  // none for an ArenaBlock
};
/// A block a TextArena fills: texts as their bytes (each an ArenaText), one
/// after another.
struct ArenaBlock : TextBlock {
  uint32_t used = 0;              // bytes of texts that follow
  std::atomic<uint32_t> made{0};  // texts asked for as a std::string
};
/// A text as an arena keeps it: its length, the std::string made of it the
/// first time someone asks for one (kept until the block goes), then its bytes.
struct ArenaText {
  uint32_t size;
  mutable std::atomic<const std::string*> made{nullptr};
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};
/// A value's text and how many bytes past the start of its block it lies, so
/// the value finds the block it holds (in the bytes a value has spare between
/// its kind and its pointer).
struct TextSlot {
  uint8_t kind;
  bool inArena;  // `text` is an ArenaText, not a std::string
  uint32_t offset;
  const void* text;  // null for the empty text, which needs no block
};
/// The text every empty text value reads as.
const std::string& emptyText();
/// The arena text's std::string, made once and kept with its block.
const std::string* madeText(const TextSlot& slot);
using ObjectRef = BoxRef<std::shared_ptr<Object>>;
}  // namespace detail

/// Sixteen bytes: the kind beside a number, a date or one pointer to shared
/// immutable storage.
class Value {
 public:
  enum class Kind : uint8_t { Nil, Null, Boolean, Number, String, Data, Date, Array, Dictionary, Object };

  /// nil: the absence of a value.
  Value() = default;
  Value(const Value& other);
  /// What a value holds lies in its own bytes (nothing points back into
  /// them), so a move takes the bytes and leaves nil behind.
  Value(Value&& other) noexcept { takeBytes(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // The other may live inside what this value holds: take it before letting go.
      Value taken(std::move(other));
      if (holdsResources()) release();
      takeBytes(taken);
    }
    return *this;
  }
  ~Value() {
    if (holdsResources()) release();
  }

  /// The null object (distinct from nil).
  static Value null() { return Value(detail::NullTag{}); }
  /// The optional's value, or nil when it holds none.
  template <class T>
  static Value fromOptional(const std::optional<T>& v) {
    return v ? Value(*v) : Value();
  }

  template <class T>
  requires std::is_arithmetic_v<T> Value(T v) : Value(platform::Number(v)) {}
  Value(platform::Number n) {
    uint8_t kind = static_cast<uint8_t>(n.isBool() ? Kind::Boolean : Kind::Number);
    new (&u_.number) platform::Number(std::move(n));
    u_.number.holder_ = kind;
  }
  Value(const platform::Decimal& d) : Value(platform::Number(d)) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s);  // nullptr gives nil
  Value(platform::Data d) { place<Kind::Data>(u_.data, std::move(d)); }
  Value(platform::Date d) { place<Kind::Date>(u_.date, d); }
  Value(platform::Array a) { place<Kind::Array>(u_.array, std::move(a)); }
  Value(platform::Dictionary d) { place<Kind::Dictionary>(u_.dictionary, std::move(d)); }
  template <class T>
  requires std::derived_from<T, platform::Object> Value(std::shared_ptr<T> object) {
    if (object) placeObject(std::shared_ptr<platform::Object>(std::move(object)));
  }

  Kind kind() const { return static_cast<Kind>(u_.head.kind); }
  bool isNil() const { return kind() == Kind::Nil; }
  bool isNull() const { return kind() == Kind::Null; }
  /// nil or the null object.
  bool isNilOrNull() const { return isNil() || isNull(); }
  bool isBoolean() const { return kind() == Kind::Boolean; }
  /// Numbers, booleans included.
  bool isNumber() const { return kind() == Kind::Number || kind() == Kind::Boolean; }
  bool isString() const { return kind() == Kind::String; }
  bool isData() const { return kind() == Kind::Data; }
  bool isDate() const { return kind() == Kind::Date; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isDictionary() const { return kind() == Kind::Dictionary; }
  bool isObject() const { return kind() == Kind::Object; }

  /// The content of that kind, or null.
  const platform::Number* asNumber() const { return isNumber() ? &u_.number : nullptr; }
  /// The text, or null. A text a reader kept in its arena becomes a
  /// std::string here the first time it is asked for; stringView() reads it
  /// without that.
  const std::string* asString() const {
    if (!isString()) return nullptr;
    if (!u_.text.text) return &detail::emptyText();
    return u_.text.inArena ? detail::madeText(u_.text) : static_cast<const std::string*>(u_.text.text);
  }
  const platform::Data* asData() const { return isData() ? &u_.data.item : nullptr; }
  const platform::Date* asDate() const { return isDate() ? &u_.date.item : nullptr; }
  const platform::Array* asArray() const { return isArray() ? &u_.array.item : nullptr; }
  const platform::Dictionary* asDictionary() const { return isDictionary() ? &u_.dictionary.item : nullptr; }
  std::shared_ptr<platform::Object> asObject() const;
  template <class T>
  std::shared_ptr<T> as() const {
    return std::dynamic_pointer_cast<T>(asObject());
  }

  /// A number's truth; false for everything else.
  bool boolValue() const;
  /// The text, or empty for anything that is not text.
  std::string_view stringView() const {
    if (!isString() || !u_.text.text) return {};
    if (u_.text.inArena) {
      const auto* text = static_cast<const detail::ArenaText*>(u_.text.text);
      return {text->bytes(), text->size};
    }
    return *static_cast<const std::string*>(u_.text.text);
  }

  /// The dictionary's entry, or an object's key-value coded value; else nil.
  Value valueForKey(std::string_view key) const;
  /// The dictionary's entry; nil for anything else or a missing key.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  /// The array's element; nil for anything else or an index out of range.
  const Value& operator[](size_t index) const;

  /// The text "%@" prints: "(null)" for nil, "<null>" for the null object,
  /// "1"/"0" for booleans, shortest round-trip doubles, a readable form of
  /// containers and the object's own description.
  std::string description() const;

  /// Deep equality; numbers by value; objects by their isEqual.
  friend bool operator==(const Value& a, const Value& b);

  /// A shared nil to return by reference.
  static const Value& nil();

 private:
  friend class TextArena;
  explicit Value(detail::NullTag) { u_.head.kind = static_cast<uint8_t>(Kind::Null); }

  template <Kind K, class Slot, class T>
  void place(Slot& slot, T&& item) {
    new (&slot) Slot{static_cast<uint8_t>(K), std::forward<T>(item)};
  }
  void placeObject(std::shared_ptr<platform::Object> object);
  /// Whether the destructor has anything to let go of: nil, null, dates and
  /// numbers held in place have not.
  bool holdsResources() const {
    return kind() >= Kind::String ? kind() != Kind::Date : (isNumber() && u_.number.holdsBlock());
  }
  void release();
  /// Copies or moves the other's content into this value, which holds nothing.
  void copyFrom(const Value& other);
  /// Takes the other's bytes into this value, which holds nothing; the other is nil afterwards.
  void takeBytes(Value& other) noexcept {
    std::memcpy(static_cast<void*>(&u_), static_cast<const void*>(&other.u_), sizeof u_);
    other.u_.head.kind = 0;
  }

  union Storage {
    Storage() : head{0} {}
    ~Storage() {}
    detail::ValueHead head;
    platform::Number number;
    detail::ValueSlot<platform::Date> date;
    detail::ValueSlot<platform::Data> data;
    detail::ValueSlot<platform::Array> array;
    detail::ValueSlot<platform::Dictionary> dictionary;
    detail::TextSlot text;
    detail::ValueSlot<detail::ObjectRef> object;
  } u_;
};

struct Dictionary::StoredEntry {
  /// A copy as constructors and builders take it.
  operator Entry() const { return {first, second}; }

  const std::string& first;
  Value second;
};

namespace detail {
// A dictionary's block: the entries follow the header, then the key texts
// the dictionary keeps itself, then the entries' index when there are more
// than a few. The other keys lie in the key store the block holds.
struct alignas(Dictionary::StoredEntry) DictionaryBlock : SharedBlock {
  uint32_t size = 0;
  uint32_t slotCount = 0;  // 0 without an index, else a power of two
  uint32_t ownKeys = 0;
  KeyStoreRef keys;

  Dictionary::StoredEntry* entries() { return reinterpret_cast<Dictionary::StoredEntry*>(this + 1); }
  const Dictionary::StoredEntry* entries() const { return reinterpret_cast<const Dictionary::StoredEntry*>(this + 1); }
  std::string* ownKeyTexts() { return reinterpret_cast<std::string*>(entries() + size); }
  const std::string* ownKeyTexts() const { return reinterpret_cast<const std::string*>(entries() + size); }
  void* slots() { return ownKeyTexts() + ownKeys; }
  const void* slots() const { return ownKeyTexts() + ownKeys; }
};
static_assert(sizeof(Dictionary::StoredEntry) <= 32);

/// An entry of a dictionary being filled: its key is its own text or one in
/// the builder's key store.
struct BuilderEntry {
  BuilderEntry(std::string key, Value value) : own(std::move(key)), value(std::move(value)) {}
  explicit BuilderEntry(std::string_view key) : own(key) {}
  explicit BuilderEntry(const std::string* sharedKey) : shared(sharedKey) {}

  const std::string& key() const { return shared ? *shared : own; }

  std::string own;
  const std::string* shared = nullptr;
  Value value;
};

static_assert(alignof(Value) <= alignof(ArrayBlock));
}  // namespace detail

inline const Value* Array::begin() const {
  return block_ ? reinterpret_cast<const Value*>(static_cast<const detail::ArrayBlock*>(block_.get()) + 1) : nullptr;
}
inline const Value* Array::end() const { return begin() + size(); }
inline std::span<const Value> Array::items() const { return {begin(), size()}; }
inline const Value& Array::operator[](size_t index) const { return index < size() ? begin()[index] : Value::nil(); }

inline size_t Dictionary::size() const {
  return block_ ? static_cast<const detail::DictionaryBlock*>(block_.get())->size : 0;
}
inline const Dictionary::StoredEntry* Dictionary::begin() const {
  return block_ ? static_cast<const detail::DictionaryBlock*>(block_.get())->entries() : nullptr;
}
inline const Dictionary::StoredEntry* Dictionary::end() const { return begin() + size(); }

/// Makes many text values at once, as a reader does: their texts share blocks
/// of memory, each of which lives as long as a value made in it. One thread
/// at a time makes texts with it; the values it makes are like any other.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena();

  /// A text value holding a copy of the text.
  Value make(std::string_view text) {
    Value value;
    place(value, text);
    return value;
  }
  /// The same made in the nil value given, so a reader builds it straight
  /// where it is kept instead of through a value of its own.
  inline void place(Value& nil, std::string_view text);

 private:
  /// Blocks grow from a small one to this; a text of more than a quarter of
  /// it gets a block of its own.
  static constexpr uint32_t kMaxRoom = 16384;
  static constexpr size_t kMaxShared = kMaxRoom / 4 - sizeof(detail::ArenaText);
  /// make() for the empty text, a long one, or one the block has no room for.
  Value makeElsewhere(std::string_view text);

  detail::ArenaBlock* block_ = nullptr;  // the block being filled, held by the arena too
  uint32_t room_ = 0;                    // bytes of texts the block has room for
  uint32_t spareHolds_ = 0;              // holds on the block taken in advance, not given yet
  uint32_t next_ = 256;                  // room of the next block
};

inline void TextArena::place(Value& nil, std::string_view text) {
  // The usual text, placed in line: not empty, not long, and room for it in the block.
  const size_t need = sizeof(detail::ArenaText) + ((text.size() + 7) & ~size_t{7});
  if (text.size() - 1 >= kMaxShared || !block_ || need > room_ - block_->used) {
    nil = makeElsewhere(text);
    return;
  }
  const uint32_t offset = sizeof(detail::ArenaBlock) + block_->used;
  auto* placed = new (reinterpret_cast<char*>(block_) + offset) detail::ArenaText{static_cast<uint32_t>(text.size())};
  std::memcpy(static_cast<void*>(placed + 1), text.data(), text.size());
  block_->used += static_cast<uint32_t>(need);
  --spareHolds_;  // given to the value
  new (&nil.u_.text) detail::TextSlot{static_cast<uint8_t>(Value::Kind::String), true, offset, placed};
}

/// Gives the containers a reader builds their room in shared chunks of
/// memory, each of which lives as long as a container placed in it: fewer
/// and larger allocations than one per container. One thread at a time
/// builds with it; the containers are like any other.
class ContainerArena {
 public:
  ContainerArena() = default;
  ContainerArena(const ContainerArena&) = delete;
  ContainerArena& operator=(const ContainerArena&) = delete;
  ~ContainerArena();

  /// Room for a container's block of `bytes`, held for it; null when the
  /// block is large enough to be better off alone.
  void* allocate(size_t bytes) {
    // The block's distance from the chunk's start, then the block, in steps of 16 bytes.
    size_t need = (8 + bytes + 15) & ~size_t{15};
    if (bytes > kMaxBlockInChunk || need > size_ - used_) return allocateInNewChunk(bytes);
    char* base = reinterpret_cast<char*>(chunk_);
    uint32_t offset = used_ + 8;
    std::memcpy(base + used_, &offset, sizeof offset);
    used_ += static_cast<uint32_t>(need);
    --spareHolds_;
    return base + offset;
  }

 private:
  /// Blocks larger than this go alone, so a chunk holds many and wastes little at its end.
  static constexpr size_t kMaxBlockInChunk = 1024;
  void* allocateInNewChunk(size_t bytes);

  detail::SharedBlock* chunk_ = nullptr;  // the chunk being filled, held by the arena too
  uint32_t used_ = 0;                     // bytes of it given out, header included
  uint32_t size_ = 0;
  uint32_t next_ = 1024;  // size of the next chunk
  // The arena takes a hold on its chunk in advance for every block the chunk
  // has room for and gives one to each block placed there; these are the
  // holds not given yet.
  uint32_t spareHolds_ = 0;
};

/// Keeps each distinct key text a reader finds once, for the dictionaries it
/// builds (DictionaryBuilder::emplace) to share. One thread at a time uses it.
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable();

  /// Distinct keys a store takes before the table starts another, so a long
  /// stream of documents does not keep every key it ever saw.
  static constexpr size_t kStoreRoom = 16384;

 private:
  friend class DictionaryBuilder;
  friend class NestedDictionaryBuilder;
  /// The key's text in the store, added when new.
  const std::string& intern(std::string_view key);

  struct Slot {
    const std::string* text = nullptr;
    uint32_t hash = 0;
  };
  void place(Slot slot);
  /// One more holder of the store, for a builder: the table takes holds in
  /// advance, many at a time, and gives one each time.
  detail::KeyStoreRef holdStore();
  /// Lets go of the holds taken in advance and not given.
  void releaseSpareHolds();
  detail::KeyStoreRef store_;
  uint32_t spareHolds_ = 0;
  std::vector<Slot> slots_;  // open addressing, at most half full
  size_t count_ = 0;
  uint32_t stamp_ = 0;  // the last dictionary a nested builder closed (StoredKey::mark)
};

/// Builds the nested dictionaries a reader finds, their keys kept once in a
/// table: the entries of the open ones lie in one run, innermost last, and a
/// closed dictionary takes its own from the end. What it builds is what a
/// DictionaryBuilder filled by emplace(table, key) gives. One thread at a
/// time uses it, with one table.
class NestedDictionaryBuilder {
 public:
  NestedDictionaryBuilder() = default;
  NestedDictionaryBuilder(const NestedDictionaryBuilder&) = delete;
  NestedDictionaryBuilder& operator=(const NestedDictionaryBuilder&) = delete;
  ~NestedDictionaryBuilder();

  /// Opens a dictionary inside the innermost open one (or at the top).
  void open() {
    // The key the new dictionary is found under (as its value or in an array
    // there) tells which key came first in the last one found under it.
    const detail::StoredKey* parent = open_.empty() ? nullptr : open_.back().pending;
    open_.push_back(Open{size_, nullptr, parent ? parent->child : firstKey_});
  }
  /// Sets the key for the next value of the innermost open dictionary.
  void key(KeyTable& table, std::string_view key) {
    Open& open = open_.back();
    // The key that came next last time, if it lies in the store the builder holds.
    const detail::StoredKey* guess = open.guess[0];
    if (guess && guess->store == store_.get() && detail::sameText(guess->text, key)) {
      open.pending = guess;
      open.guess = guess->next;
      return;
    }
    keyFromTable(table, key);
  }
  /// Adds the value under the last key set; ignored when no key waits.
  template <class T>
  void add(T&& value) {
    if (Value* nil = place()) new (nil) Value(std::forward<T>(value));
  }
  /// Adds a nil value under the last key set and gives its place, to be
  /// filled before the builder is next used; null when no key waits.
  Value* place() {
    Open& open = open_.back();
    if (!open.pending) return nullptr;
    if (size_ == capacity_) grow();
    Entry* entry = new (entries_ + size_++) Entry{open.pending, Value()};
    open.pending = nullptr;
    return &entry->value;
  }
  /// Closes the innermost open dictionary: a repeated key keeps its first
  /// place and its last value, a nil value removes its key.
  Dictionary close(KeyTable& table, ContainerArena& arena);
  /// Open dictionaries.
  size_t depth() const { return open_.size(); }

 private:
  struct Entry {
    const detail::StoredKey* key;
    Value value;
  };
  struct Open {
    size_t start;                      // the first of its entries in the run
    const detail::StoredKey* pending;  // the key waiting for its value
    // Where the keys expected next are kept: the links of the key before,
    // or for the first those of the key the dictionary was found under.
    const detail::StoredKey** guess;
  };
  /// key() for a key that is not the one expected.
  void keyFromTable(KeyTable& table, std::string_view key);
  /// The entries from `start` on through a dictionary builder, for those
  /// the quick way does not take.
  Dictionary closeThroughBuilder(KeyTable& table, ContainerArena& arena, size_t start);
  void grow();

  // The entries of the open dictionaries; a closed one moves its values out,
  // which leaves them nil, so the run drops them without a destructor each.
  Entry* entries_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<Open> open_;
  const detail::StoredKey* firstKey_[2] = {};  // the first keys of the last dictionaries at the top
  detail::KeyStoreRef store_;                  // the store the last key looked up lies in
  std::vector<detail::KeyStoreRef> held_;      // stores the table left while a dictionary was open
  DictionaryBuilder builder_;                  // keeps the room it grew for the next one
};

/// Fills an Array. A builder used again after build() keeps the room it had grown.
class ArrayBuilder {
 public:
  ArrayBuilder() = default;
  explicit ArrayBuilder(const Array& from) : items_(from.begin(), from.end()) {}

  void add(Value value);
  void reserve(size_t n) { items_.reserve(n); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Value>& items() { return items_; }
  /// Moves the elements into an exactly sized array; the builder is empty afterwards.
  Array build();
  /// The same, with the array's room from the arena.
  Array build(ContainerArena& arena);
  /// Moves the values into an exactly sized array with its room from the
  /// arena, as a reader that keeps the elements of its open arrays in one
  /// run does; the values are left nil.
  static Array build(std::span<Value> values, ContainerArena& arena);

 private:
  std::vector<Value> items_;
};

}  // namespace platform
