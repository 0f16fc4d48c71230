#include "platform/core/Value.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "platform/core/Calendar.h"
#include "platform/core/Format.h"
#include "platform/core/Object.h"

namespace platform {

// ---- Data ----

Data::Data(std::vector<uint8_t> bytes) {
  if (!bytes.empty()) bytes_ = decltype(bytes_)::make(std::move(bytes));
}

Data::Data(const void* bytes, size_t size) {
  if (size > 0) {
    auto p = static_cast<const uint8_t*>(bytes);
    bytes_ = decltype(bytes_)::make(p, p + size);
  }
}

std::string Data::description() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += kHex[bytes()[i] >> 4];
    out += kHex[bytes()[i] & 15];
  }
  out += '>';
  return out;
}

bool operator==(const Data& a, const Data& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.bytes(), b.bytes(), a.size()) == 0);
}

// ---- Date ----

Date Date::now() {
  using namespace std::chrono;
  return Date(duration<double>(system_clock::now().time_since_epoch()).count());
}

std::string Date::description() const {
  auto c = gmtComponents(*this);
  if (!c) return "(invalid date)";
  return format("%04lld-%02u-%02u %02u:%02u:%02u +0000", static_cast<long long>(c->year), c->month, c->day, c->hour,
                c->minute, c->second);
}

// ---- Array ----

namespace {
// Texts in container descriptions are quoted unless they are plain words.
std::string quotedIfNeeded(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '$' || c == '/' || c == ':';
  });
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string describeNested(const Value& v, int indent);

std::string describeArray(const Array& a, int indent) {
  if (a.empty()) return "(\n" + std::string(static_cast<size_t>(indent) * 4, ' ') + ")";
  std::string pad(static_cast<size_t>(indent + 1) * 4, ' ');
  std::string out = "(\n";
  for (size_t i = 0; i < a.size(); ++i) {
    out += pad + describeNested(a[i], indent + 1);
    out += i + 1 < a.size() ? ",\n" : "\n";
  }
  out += std::string(static_cast<size_t>(indent) * 4, ' ') + ")";
  return out;
}

std::string describeDictionary(const Dictionary& d, int indent) {
  std::string pad(static_cast<size_t>(indent + 1) * 4, ' ');
  std::string out = "{\n";
  for (const auto& [key, value] : d)
    out += pad + quotedIfNeeded(key) + " = " + describeNested(value, indent + 1) + ";\n";
  out += std::string(static_cast<size_t>(indent) * 4, ' ') + "}";
  return out;
}

std::string describeNested(const Value& v, int indent) {
  if (auto a = v.asArray()) return describeArray(*a, indent);
  if (auto d = v.asDictionary()) return describeDictionary(*d, indent);
  if (v.isString()) return quotedIfNeeded(v.stringView());
  return v.description();
}
}  // namespace

// ---- Shared blocks ----

namespace detail {

static_assert(alignof(ArrayBlock) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
static_assert(alignof(DictionaryBlock) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
static_assert(alignof(ArrayBlock) <= 8 && alignof(DictionaryBlock) <= 8, "blocks in a chunk lie 8 bytes off");

uint32_t containerCount(size_t count) {
  if (count > UINT32_MAX) throw std::length_error("platform::Value container too large");
  return static_cast<uint32_t>(count);
}

namespace {

// Blocks of their own are 16-byte aligned; blocks in an arena's chunk lie 8
// bytes past a 16-byte boundary, after their distance from the chunk's start.
constexpr size_t kBlockAlignment = 16;
constexpr uint32_t kChunkHeader = 16;
constexpr uint32_t kMaxChunk = 16384;

bool inChunk(const void* block) { return (reinterpret_cast<uintptr_t>(block) & 15) != 0; }

// Memory for a block or a chunk. (The aligned operator new would round the
// size up to the alignment, which the C library needs not.)
void* allocateAligned(size_t bytes) {
  void* memory = nullptr;
  if (posix_memalign(&memory, kBlockAlignment, bytes) != 0) throw std::bad_alloc();
  return memory;
}

// Lets go of `count` holds on the block; true when they were its last.
// (When the block has no other holders, nobody can take it meanwhile.)
bool releaseHolds(SharedBlock* block, uint32_t count) {
  return block->holders.load(std::memory_order_acquire) == count ||
         block->holders.fetch_sub(count, std::memory_order_acq_rel) == count;
}

void releaseChunk(SharedBlock* chunk, uint32_t holds = 1) {
  if (releaseHolds(chunk, holds)) {
    chunk->~SharedBlock();
    std::free(chunk);
  }
}

void destroyTextBlock(TextBlock* block);

// While a tree of containers is let go of, the holds its blocks and texts
// have on the chunks and text blocks they lie in, and its dictionaries on
// their key stores, are gathered, and a run of them on the same block is let
// go of in one atomic step instead of one each. The outermost release lets
// go of what is left.
struct GatheredHolds {
  SharedBlock* block = nullptr;
  uint32_t holds = 0;
};
thread_local unsigned tReleaseDepth = 0;
thread_local GatheredHolds tChunkHolds;
thread_local GatheredHolds tTextHolds;
thread_local GatheredHolds tStoreHolds;

void letGoOfChunkHolds(GatheredHolds& gathered) {
  if (gathered.block) releaseChunk(std::exchange(gathered.block, nullptr), std::exchange(gathered.holds, 0));
}

void letGoOfStoreHolds(GatheredHolds& gathered) {
  if (gathered.block && releaseHolds(gathered.block, gathered.holds)) freeKeyStore(gathered.block);
  gathered = {};
}

void letGoOfTextHolds(GatheredHolds& gathered) {
  if (gathered.block && releaseHolds(gathered.block, gathered.holds))
    destroyTextBlock(static_cast<TextBlock*>(gathered.block));
  gathered = {};
}

// Adds one hold on the block to those gathered, letting go of the ones on another block first.
template <void (*LetGo)(GatheredHolds&)>
void gatherHold(GatheredHolds& gathered, SharedBlock* block) {
  if (gathered.block != block) {
    LetGo(gathered);
    gathered.block = block;
  }
  ++gathered.holds;
}

// Lets go of a container block's memory, or of its hold on the chunk it lies
// in (gathered: only a container's release, inside a tree's, gets here).
void freeBlockMemory(void* block) {
  if (!inChunk(block)) {
    std::free(block);
    return;
  }
  uint32_t offset = 0;
  std::memcpy(&offset, static_cast<char*>(block) - 8, sizeof offset);
  gatherHold<letGoOfChunkHolds>(tChunkHolds, reinterpret_cast<SharedBlock*>(static_cast<char*>(block) - offset));
}

// A block of the type with room for `count` items of `itemSize` bytes and
// `extra` bytes after them, from the arena when it has room.
template <class Block>
Block* allocateBlock(size_t count, size_t itemSize, size_t extra = 0, ContainerArena* arena = nullptr) {
  uint32_t size = containerCount(count);
  size_t bytes = sizeof(Block) + count * itemSize + extra;
  void* memory = arena ? arena->allocate(bytes) : nullptr;
  if (!memory) memory = allocateAligned(bytes);
  auto* block = new (memory) Block;
  block->size = size;
  return block;
}

ArrayBlock* arrayBlock(SharedBlock* block) { return static_cast<ArrayBlock*>(block); }
Value* elements(ArrayBlock* block) { return reinterpret_cast<Value*>(block + 1); }
DictionaryBlock* dictionaryBlock(SharedBlock* block) { return static_cast<DictionaryBlock*>(block); }

// The bytes a dictionary block's index takes per slot: the table is at most
// half full, so each slot holds an entry number no larger than half its size.
size_t slotWidth(size_t slotCount) { return slotCount <= 256 ? 1 : slotCount <= 65536 ? 2 : 4; }

// An array block holding the values moved out of [values, values + count).
SharedBlock* makeArrayBlock(Value* values, size_t count, ContainerArena* arena = nullptr) {
  auto* block = allocateBlock<ArrayBlock>(count, sizeof(Value), 0, arena);
  std::uninitialized_move_n(values, count, elements(block));
  return block;
}

// Copies an index of `slotCount` slots into the dictionary block, each slot as wide as the block keeps it.
void copyIndex(DictionaryBlock* block, const uint32_t* slots, size_t slotCount) {
  void* index = block->slots();
  switch (slotWidth(slotCount)) {
    case 1: std::copy_n(slots, slotCount, static_cast<uint8_t*>(index)); break;
    case 2: std::copy_n(slots, slotCount, static_cast<uint16_t*>(index)); break;
    default: std::copy_n(slots, slotCount, static_cast<uint32_t*>(index)); break;
  }
}

// A dictionary block holding the entries moved out of the storage, the key
// texts of their own, the storage's key store when it holds a key, and a copy
// of the storage's index.
SharedBlock* makeDictionaryBlock(DictionaryStorage& storage, ContainerArena* arena) {
  size_t count = storage.entries.size(), slotCount = storage.slots.size();
  uint32_t slots = containerCount(slotCount);
  auto own = static_cast<size_t>(
      std::count_if(storage.entries.begin(), storage.entries.end(), [](const BuilderEntry& e) { return !e.shared; }));
  auto* block = allocateBlock<DictionaryBlock>(count, sizeof(Dictionary::StoredEntry),
                                               own * sizeof(std::string) + slotCount * slotWidth(slotCount), arena);
  block->slotCount = slots;
  block->ownKeys = static_cast<uint32_t>(own);
  if (own < count) block->keys = std::move(storage.store);
  std::string* ownText = block->ownKeyTexts();
  for (size_t i = 0; i < count; ++i) {
    BuilderEntry& entry = storage.entries[i];
    const std::string* key = entry.shared;
    if (!key) key = new (ownText++) std::string(std::move(entry.own));
    new (block->entries() + i) Dictionary::StoredEntry{*key, std::move(entry.value)};
  }
  copyIndex(block, storage.slots.data(), slotCount);
  return block;
}

// A quick hash of a key, eight bytes at a time; the last bytes are read as
// overlapping words. Index tables hold fewer than 2^32 slots, so 32 bits are enough.
[[gnu::always_inline]] inline uint32_t hashKey(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  };
  if (n > 8) {
    for (; n > 8; p += 8, n -= 8) mix(load64(p));
    mix(load64(p + n - 8));
  } else if (n >= 4) {
    mix((uint64_t{load32(p)} << 32) | load32(p + n - 4));
  } else if (n > 0) {
    mix((uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
        static_cast<uint8_t>(p[n - 1]));
  }
  h *= 0x94D049BB133111EBull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

const std::string& keyOf(const BuilderEntry& entry) { return entry.key(); }

// Keys a builder shares all lie in one store, which keeps each text once.
bool sameKey(const BuilderEntry& a, const BuilderEntry& b) {
  return a.shared && b.shared ? a.shared == b.shared : sameText(a.key(), b.key());
}
const std::string& keyOf(const Dictionary::StoredEntry& entry) { return entry.first; }

// The entry's index under the key, or -1: by the index when there is one, else in turn.
template <class Slot, class Entry>
long findKey(const Entry* entries, size_t count, const Slot* slots, size_t slotCount, std::string_view key,
             uint32_t keyHash) {
  if (slotCount == 0) {
    for (size_t i = 0; i < count; ++i)
      if (sameText(keyOf(entries[i]), key)) return static_cast<long>(i);
    return -1;
  }
  size_t mask = slotCount - 1;
  for (size_t s = keyHash & mask;; s = (s + 1) & mask) {
    size_t slot = slots[s];
    if (slot == 0) return -1;
    if (sameText(keyOf(entries[slot - 1]), key)) return static_cast<long>(slot - 1);
  }
}

}  // namespace

namespace {

void destroyArrayBlock(SharedBlock* shared) {
  auto* block = arrayBlock(shared);
  for (Value& v : std::span(elements(block), block->size)) v.~Value();
  block->~ArrayBlock();
  freeBlockMemory(block);
}

void destroyDictionaryBlock(SharedBlock* shared) {
  auto* block = dictionaryBlock(shared);
  for (Dictionary::StoredEntry& entry : std::span(block->entries(), block->size)) std::destroy_at(&entry);
  for (std::string& key : std::span(block->ownKeyTexts(), block->ownKeys)) key.~basic_string();
  if (block->keys) gatherHold<letGoOfStoreHolds>(tStoreHolds, block->keys.release());
  block->~DictionaryBlock();
  freeBlockMemory(block);
}

// Releasing a container releases the containers it held last, one call
// deeper each. Below this depth they wait in a list that the outermost
// release works off, so a deeply nested value does not use up the stack.
constexpr unsigned kMaxReleaseDepth = 64;
using Deferred = std::vector<std::pair<SharedBlock*, void (*)(SharedBlock*)>>;
thread_local Deferred* tDeferred = nullptr;  // made when needed, gone when worked off

void releaseBlock(SharedBlock* block, void (*destroy)(SharedBlock*)) {
  if (tReleaseDepth >= kMaxReleaseDepth) {
    if (!tDeferred) tDeferred = new Deferred;
    tDeferred->emplace_back(block, destroy);
    return;
  }
  ++tReleaseDepth;
  destroy(block);
  if (tReleaseDepth == 1 && tDeferred) {
    while (!tDeferred->empty()) {
      auto [next, destroyNext] = tDeferred->back();
      tDeferred->pop_back();
      destroyNext(next);
    }
    delete std::exchange(tDeferred, nullptr);
  }
  if (tReleaseDepth == 1) {
    letGoOfTextHolds(tTextHolds);
    letGoOfChunkHolds(tChunkHolds);
    letGoOfStoreHolds(tStoreHolds);
  }
  --tReleaseDepth;
}

template <void (*Destroy)(SharedBlock*)>
void releaseBlock(SharedBlock* block) {
  // Inside a tree's release, with room below: the outermost release works
  // off what is left, so the block is only destroyed.
  if (unsigned depth = tReleaseDepth; depth - 1 < kMaxReleaseDepth - 1) {
    tReleaseDepth = depth + 1;
    Destroy(block);
    tReleaseDepth = depth;
    return;
  }
  releaseBlock(block, Destroy);
}

}  // namespace

static_assert(std::is_standard_layout_v<StoredKey>, "a key's text is where its stored key starts");

struct KeyStore : SharedBlock {
  std::deque<StoredKey> keys;  // where they stay
};

void freeKeyStore(SharedBlock* block) { delete static_cast<KeyStore*>(block); }

void freeArrayBlock(SharedBlock* block) { releaseBlock<destroyArrayBlock>(block); }
void freeDictionaryBlock(SharedBlock* block) { releaseBlock<destroyDictionaryBlock>(block); }

// ---- Texts ----

const std::string& emptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

namespace {

std::string* texts(TextBlock* block) { return reinterpret_cast<std::string*>(block + 1); }

// A block with room for `room` std::string texts, none made yet.
TextBlock* allocateTextBlock(uint32_t room) {
  return new (::operator new(sizeof(TextBlock) + room * sizeof(std::string))) TextBlock;
}

// The bytes an arena text of `size` bytes takes in its block: its head, its
// bytes, and room up to the next one's head.
constexpr size_t arenaTextBytes(size_t size) { return sizeof(ArenaText) + ((size + 7) & ~size_t{7}); }
static_assert(sizeof(ArenaText) == 16 && alignof(ArenaText) <= alignof(ArenaBlock));
// Every arena text is at least this long, so a block of `room` bytes holds at
// most room / kLeastArenaText of them.
constexpr uint32_t kLeastArenaText = arenaTextBytes(1);

// A block with room for `room` bytes of arena texts.
ArenaBlock* allocateArenaBlock(uint32_t room) { return new (::operator new(sizeof(ArenaBlock) + room)) ArenaBlock; }

// Places a copy of the text at the end of the block's texts.
ArenaText* appendArenaText(ArenaBlock* block, std::string_view text) {
  void* at = reinterpret_cast<char*>(block + 1) + block->used;
  auto* placed = new (at) ArenaText{static_cast<uint32_t>(text.size())};
  std::memcpy(static_cast<void*>(placed + 1), text.data(), text.size());
  block->used += static_cast<uint32_t>(arenaTextBytes(text.size()));
  return placed;
}

void destroyTextBlock(TextBlock* block) {
  if (block->count > 0) {
    for (std::string& text : std::span(texts(block), block->count)) text.~basic_string();
    block->~TextBlock();
    ::operator delete(block);
    return;
  }
  auto* arena = static_cast<ArenaBlock*>(block);
  // The std::strings made of its texts on request; most blocks have none.
  if (arena->made.load(std::memory_order_acquire) > 0) {
    const char* at = reinterpret_cast<const char*>(arena + 1);
    for (const char* end = at + arena->used; at < end;) {
      const auto* text = reinterpret_cast<const ArenaText*>(at);
      delete text->made.load(std::memory_order_acquire);
      at += arenaTextBytes(text->size);
    }
  }
  arena->~ArenaBlock();
  ::operator delete(arena);
}

void releaseTextBlock(TextBlock* block, uint32_t holds = 1) {
  if (releaseHolds(block, holds)) destroyTextBlock(block);
}

// A text value's hold on its block: gathered inside a tree's release.
void releaseText(TextBlock* block) {
  if (tReleaseDepth > 0)
    gatherHold<letGoOfTextHolds>(tTextHolds, block);
  else
    releaseTextBlock(block);
}

TextBlock* textBlockOf(const TextSlot& slot) {
  const auto* text = static_cast<const char*>(slot.text);
  return reinterpret_cast<TextBlock*>(const_cast<char*>(text) - slot.offset);
}

// Places the text, which lies in the block, in the slot, as one more holder of the block.
void placeText(TextSlot* slot, TextBlock* block, const void* text, bool inArena) {
  auto offset = static_cast<uint32_t>(static_cast<const char*>(text) - reinterpret_cast<char*>(block));
  new (slot) TextSlot{static_cast<uint8_t>(Value::Kind::String), inArena, offset, text};
}

}  // namespace

const std::string* madeText(const TextSlot& slot) {
  const auto* text = static_cast<const ArenaText*>(slot.text);
  if (const std::string* made = text->made.load(std::memory_order_acquire)) return made;
  // Values are shared across threads: the first to put its copy in place
  // wins, the others take the winner's and drop their own.
  auto* mine = new std::string(text->bytes(), text->size);
  const std::string* expected = nullptr;
  if (!text->made.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
    delete mine;
    return expected;
  }
  static_cast<ArenaBlock*>(textBlockOf(slot))->made.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace detail

// The arena takes in advance one hold on its block for every text the block
// has room for and gives one to each text it makes there, so making a text
// needs no atomic step; it lets go of those it did not give (and its own)
// when it leaves the block.
TextArena::~TextArena() {
  if (block_) detail::releaseTextBlock(block_, 1 + spareHolds_);
}

Value TextArena::makeElsewhere(std::string_view text) {
  Value value;
  if (text.empty()) {
    new (&value.u_.text) detail::TextSlot{static_cast<uint8_t>(Value::Kind::String), false, 0, nullptr};
    return value;
  }
  if (text.size() > kMaxShared) {
    // A block's offsets and lengths are 32 bits: a text past that stays a std::string.
    if (text.size() > UINT32_MAX - 2 * sizeof(detail::ArenaBlock)) return Value(std::string(text));
    detail::ArenaBlock* alone = detail::allocateArenaBlock(static_cast<uint32_t>(detail::arenaTextBytes(text.size())));
    detail::placeText(&value.u_.text, alone, detail::appendArenaText(alone, text), true);
    return value;
  }
  // Blocks grow from a small one, so a small document keeps little spare room.
  if (const size_t need = detail::arenaTextBytes(text.size()); !block_ || room_ - block_->used < need) {
    while (next_ < need) next_ *= 2;  // a text here needs a quarter of the largest block at most
    detail::ArenaBlock* fresh = detail::allocateArenaBlock(next_);
    // One hold in advance for every text the block can take.
    uint32_t holds = next_ / detail::kLeastArenaText;
    fresh->holders.store(1 + holds, std::memory_order_relaxed);
    if (block_) detail::releaseTextBlock(block_, 1 + spareHolds_);
    block_ = fresh;
    room_ = next_;
    spareHolds_ = holds;
    next_ = std::min(next_ * 2, kMaxRoom);
  }
  --spareHolds_;
  detail::placeText(&value.u_.text, block_, detail::appendArenaText(block_, text), true);
  return value;
}

ContainerArena::~ContainerArena() {
  if (chunk_) detail::releaseChunk(chunk_, 1 + spareHolds_);
}

void* ContainerArena::allocateInNewChunk(size_t bytes) {
  static_assert(kMaxBlockInChunk == detail::kMaxChunk / 16);
  if (bytes > kMaxBlockInChunk) return nullptr;
  auto need = static_cast<uint32_t>((8 + bytes + 15) & ~size_t{15});
  // Chunks grow from a small one, so a small document keeps little spare room.
  while (next_ < detail::kChunkHeader + need) next_ *= 2;
  auto* fresh = new (detail::allocateAligned(next_)) detail::SharedBlock;
  // Each block takes at least 16 bytes, so the chunk has room for fewer than this many.
  uint32_t holds = next_ / 16;
  fresh->holders.store(1 + holds, std::memory_order_relaxed);
  if (chunk_) detail::releaseChunk(chunk_, 1 + spareHolds_);
  chunk_ = fresh;
  spareHolds_ = holds;
  used_ = detail::kChunkHeader;
  size_ = next_;
  next_ = std::min(next_ * 2, detail::kMaxChunk);
  return allocate(bytes);
}

using detail::dictionaryBlock;

// ---- Array ----

Array::Array(std::initializer_list<Value> values) : Array(std::vector<Value>(values)) {}

Array::Array(std::vector<Value> values) {
  if (!values.empty()) block_ = decltype(block_)(detail::makeArrayBlock(values.data(), values.size()));
}

std::string Array::description() const { return describeArray(*this, 0); }

bool operator==(const Array& a, const Array& b) {
  if (a.block_ == b.block_) return true;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void ArrayBuilder::add(Value value) { items_.push_back(std::move(value)); }

Array ArrayBuilder::build() {
  Array a;
  if (!items_.empty()) a.block_ = decltype(a.block_)(detail::makeArrayBlock(items_.data(), items_.size()));
  items_.clear();
  return a;
}

Array ArrayBuilder::build(std::span<Value> values, ContainerArena& arena) {
  Array a;
  if (!values.empty()) a.block_ = decltype(a.block_)(detail::makeArrayBlock(values.data(), values.size(), &arena));
  return a;
}

Array ArrayBuilder::build(ContainerArena& arena) {
  Array a;
  if (!items_.empty()) a.block_ = decltype(a.block_)(detail::makeArrayBlock(items_.data(), items_.size(), &arena));
  items_.clear();
  return a;
}

// ---- Dictionary storage ----

namespace detail {

uint32_t DictionaryStorage::hash(std::string_view key) { return hashKey(key); }

namespace {
// The hash of the entry's key; a shared key's lies beside its text in the store.
[[gnu::always_inline]] inline uint32_t hashOf(const BuilderEntry& entry) {
  return entry.shared ? reinterpret_cast<const StoredKey*>(entry.shared)->hash : hashKey(entry.own);
}
}  // namespace

long DictionaryStorage::indexOf(std::string_view key) const {
  return findKey(entries.data(), checked, slots.data(), slots.size(), key, indexed() ? hash(key) : 0);
}

namespace {
// The table size for `count` entries: a power of two, at most half full.
size_t slotCountFor(size_t count) {
  size_t n = 16;
  while (n < count * 2) n *= 2;
  return n;
}

// Places entry `index` (0-based) under its hash in a table with room for it.
void placeInIndex(std::vector<uint32_t>& slots, uint32_t hash, size_t index) {
  size_t mask = slots.size() - 1;
  size_t s = hash & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<uint32_t>(index + 1);
}
}  // namespace

void DictionaryStorage::indexChecked(size_t room) {
  hashes.reserve(room);
  for (size_t i = hashes.size(); i < checked; ++i) hashes.push_back(hashOf(entries[i]));
  slots.assign(slotCountFor(room), 0);
  for (size_t i = 0; i < checked; ++i) placeInIndex(slots, hashes[i], i);
}

void DictionaryStorage::rebuildIndex() {
  if (checked > kIndexThreshold) {
    indexChecked(checked);
  } else {
    slots.clear();
    hashes.clear();
  }
}

void DictionaryStorage::check() {
  if (checked == entries.size()) return;
  if (std::any_of(entries.begin() + static_cast<long>(checked), entries.end(),
                  [](const BuilderEntry& e) { return e.value.isNil(); })) {
    checkOneByOne();
    return;
  }
  // Room in the index for every entry, in case no key repeats.
  bool index = indexed() || entries.size() > kIndexThreshold;
  if (index && slots.size() < slotCountFor(entries.size())) indexChecked(entries.size());
  size_t kept = checked;
  for (size_t i = checked; i < entries.size(); ++i) {
    long same = -1;
    uint32_t keyHash = 0;
    size_t s = 0;
    if (index) {
      keyHash = hashOf(entries[i]);
      size_t mask = slots.size() - 1;
      for (s = keyHash & mask; slots[s] != 0; s = (s + 1) & mask) {
        if (hashes[slots[s] - 1] == keyHash && sameKey(entries[slots[s] - 1], entries[i])) {
          same = slots[s] - 1;
          break;
        }
      }
    } else {
      for (size_t j = 0; j < kept && same < 0; ++j)
        if (sameKey(entries[j], entries[i])) same = static_cast<long>(j);
    }
    if (same >= 0) {
      entries[static_cast<size_t>(same)].value = std::move(entries[i].value);
      continue;
    }
    if (kept != i) entries[kept] = std::move(entries[i]);
    if (index) {
      hashes.push_back(keyHash);
      slots[s] = static_cast<uint32_t>(kept + 1);
    }
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<long>(kept), entries.end());
  checked = kept;
}

void DictionaryStorage::checkOneByOne() {
  std::vector<BuilderEntry> waiting(std::make_move_iterator(entries.begin() + static_cast<long>(checked)),
                                    std::make_move_iterator(entries.end()));
  entries.erase(entries.begin() + static_cast<long>(checked), entries.end());
  for (auto& entry : waiting) {
    if (entry.value.isNil()) {
      long i = indexOf(entry.key());
      if (i >= 0) erase(static_cast<size_t>(i));
    } else {
      entries.push_back(std::move(entry));
      check();
    }
  }
}

void DictionaryStorage::checkIfManyWait() {
  if (entries.size() - checked > std::max<size_t>(checked, 64)) check();
}

void DictionaryStorage::erase(size_t index) {
  entries.erase(entries.begin() + static_cast<long>(index));
  if (indexed()) hashes.erase(hashes.begin() + static_cast<long>(index));
  --checked;
  rebuildIndex();
}

void DictionaryStorage::clear() {
  entries.clear();
  hashes.clear();
  slots.clear();
  checked = 0;
  store = {};
}

}  // namespace detail

// ---- Dictionary ----

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  DictionaryBuilder b;
  for (const auto& e : entries) b.set(e.first, e.second);
  *this = b.build();
}

const Value* Dictionary::find(std::string_view key) const {
  if (!block_) return nullptr;
  auto* block = dictionaryBlock(block_.get());
  long i = -1;
  const void* index = block->slots();
  size_t slotCount = block->slotCount;
  if (slotCount == 0) {
    i = detail::findKey<uint32_t>(block->entries(), block->size, nullptr, 0, key, 0);
  } else {
    uint32_t keyHash = detail::hashKey(key);
    switch (detail::slotWidth(slotCount)) {
      case 1:
        i = detail::findKey(block->entries(), block->size, static_cast<const uint8_t*>(index), slotCount, key, keyHash);
        break;
      case 2:
        i = detail::findKey(block->entries(), block->size, static_cast<const uint16_t*>(index), slotCount, key,
                            keyHash);
        break;
      default:
        i = detail::findKey(block->entries(), block->size, static_cast<const uint32_t*>(index), slotCount, key,
                            keyHash);
        break;
    }
  }
  return i < 0 ? nullptr : &block->entries()[i].second;
}

const Value& Dictionary::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value::nil();
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& e : *this) out.push_back(e.first);
  return out;
}

std::string Dictionary::description() const { return describeDictionary(*this, 0); }

bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.block_ == b.block_) return true;
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

DictionaryBuilder::DictionaryBuilder() = default;

DictionaryBuilder::DictionaryBuilder(const Dictionary& from) {
  if (!from.block_) return;
  // Keys in the dictionary's key store stay shared; those it keeps itself are copied.
  const auto* block = dictionaryBlock(from.block_.get());
  const std::string* ownBegin = block->ownKeyTexts();
  const std::string* ownEnd = ownBegin + block->ownKeys;
  std::less<const std::string*> before;
  storage_.entries.reserve(block->size);
  for (const auto& [key, value] : from) {
    if (!before(&key, ownBegin) && before(&key, ownEnd))
      storage_.entries.emplace_back(key, value);
    else
      storage_.entries.emplace_back(&key).value = value;
  }
  if (block->ownKeys < block->size) storage_.store = block->keys;
  storage_.checked = storage_.entries.size();
  storage_.rebuildIndex();
}

DictionaryBuilder::DictionaryBuilder(std::vector<Dictionary::Entry> entries) {
  // Checked when next read.
  storage_.entries.reserve(entries.size());
  for (Dictionary::Entry& entry : entries)
    storage_.entries.emplace_back(std::move(entry.first), std::move(entry.second));
}

DictionaryBuilder::DictionaryBuilder(DictionaryBuilder&&) noexcept = default;
DictionaryBuilder& DictionaryBuilder::operator=(DictionaryBuilder&&) noexcept = default;
DictionaryBuilder::~DictionaryBuilder() = default;

void DictionaryBuilder::set(std::string key, Value value) {
  storage_.checkIfManyWait();
  storage_.entries.emplace_back(std::move(key), std::move(value));
}

Value& DictionaryBuilder::emplace(std::string_view key) {
  storage_.checkIfManyWait();
  return storage_.entries.emplace_back(key).value;
}

Value& DictionaryBuilder::emplace(KeyTable& table, std::string_view key) {
  storage_.checkIfManyWait();
  auto& entries = storage_.entries;
  if (!entries.empty() && entries.back().shared && storage_.store == table.store_) {
    // Shared keys lie in the builder's store, here the table's.
    const auto* last = reinterpret_cast<const detail::StoredKey*>(entries.back().shared);
    if (const detail::StoredKey* guess = last->next[0];
        guess && guess->store == table.store_.get() && detail::sameText(guess->text, key))
      return entries.emplace_back(&guess->text).value;
    const std::string& text = table.intern(key);
    // The table may have started another store for the key.
    if (storage_.store != table.store_) return entries.emplace_back(key).value;
    last->next[0] = reinterpret_cast<const detail::StoredKey*>(&text);
    return entries.emplace_back(&text).value;
  }
  const std::string& text = table.intern(key);
  if (!storage_.store) storage_.store = table.holdStore();
  // A table that started another store since the builder's first key gives a copy.
  if (storage_.store == table.store_) return storage_.entries.emplace_back(&text).value;
  return storage_.entries.emplace_back(key).value;
}

bool DictionaryBuilder::remove(std::string_view key) {
  storage_.check();
  long i = storage_.indexOf(key);
  if (i < 0) return false;
  storage_.erase(static_cast<size_t>(i));
  return true;
}

Value* DictionaryBuilder::find(std::string_view key) {
  storage_.check();
  long i = storage_.indexOf(key);
  return i < 0 ? nullptr : &storage_.entries[static_cast<size_t>(i)].value;
}

void DictionaryBuilder::reserve(size_t n) { storage_.entries.reserve(n); }

size_t DictionaryBuilder::size() const {
  storage_.check();
  return storage_.entries.size();
}

Dictionary DictionaryBuilder::build(ContainerArena* arena) {
  storage_.check();
  // Keys set over and over may have left an index larger than the entries need.
  if (storage_.indexed() && storage_.slots.size() > detail::slotCountFor(storage_.entries.size()))
    storage_.rebuildIndex();
  Dictionary d;
  if (!storage_.entries.empty()) d.block_ = decltype(d.block_)(detail::makeDictionaryBlock(storage_, arena));
  storage_.clear();
  return d;
}

// ---- Key table ----

KeyTable::~KeyTable() { releaseSpareHolds(); }

detail::KeyStoreRef KeyTable::holdStore() {
  if (spareHolds_ == 0) {
    constexpr uint32_t kHoldsAtOnce = 256;
    detail::retainBlock(store_.get(), kHoldsAtOnce);
    spareHolds_ = kHoldsAtOnce;
  }
  --spareHolds_;
  return detail::KeyStoreRef(store_.get());
}

void KeyTable::releaseSpareHolds() {
  // The table's own hold keeps the store alive meanwhile.
  if (spareHolds_ > 0) store_.get()->holders.fetch_sub(std::exchange(spareHolds_, 0), std::memory_order_acq_rel);
}

const std::string& KeyTable::intern(std::string_view key) {
  uint32_t keyHash = detail::hashKey(key);
  if (!slots_.empty()) {
    size_t mask = slots_.size() - 1;
    for (size_t s = keyHash & mask; slots_[s].text; s = (s + 1) & mask)
      if (slots_[s].hash == keyHash && detail::sameText(*slots_[s].text, key)) return *slots_[s].text;
  }
  if (!store_ || count_ >= kStoreRoom) {
    // Dictionaries built from the last store keep it for as long as they live.
    releaseSpareHolds();
    store_ = detail::KeyStoreRef(new detail::KeyStore);
    slots_.assign(64, Slot{});
    count_ = 0;
  } else if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.text) place(slot);
  }
  detail::StoredKey& stored = static_cast<detail::KeyStore*>(store_.get())->keys.emplace_back();
  stored.text = key;
  stored.hash = keyHash;
  stored.store = store_.get();
  const std::string& text = stored.text;
  place(Slot{&text, keyHash});
  ++count_;
  return text;
}

void KeyTable::place(Slot slot) {
  size_t mask = slots_.size() - 1;
  size_t s = slot.hash & mask;
  while (slots_[s].text) s = (s + 1) & mask;
  slots_[s] = slot;
}

// ---- Nested dictionaries ----

NestedDictionaryBuilder::~NestedDictionaryBuilder() {
  for (Entry& entry : std::span(entries_, size_)) entry.value.~Value();
  ::operator delete(entries_);
}

void NestedDictionaryBuilder::grow() {
  size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
  auto* fresh = static_cast<Entry*>(::operator new(capacity * sizeof(Entry)));
  // A move leaves nil, which needs no destructor.
  for (size_t i = 0; i < size_; ++i) new (fresh + i) Entry{entries_[i].key, std::move(entries_[i].value)};
  ::operator delete(entries_);
  entries_ = fresh;
  capacity_ = capacity;
}

void NestedDictionaryBuilder::keyFromTable(KeyTable& table, std::string_view key) {
  Open& open = open_.back();
  const detail::StoredKey** guess = open.guess;
  const detail::StoredKey* stored = guess[1];
  if (!stored || stored->store != store_.get() || !detail::sameText(stored->text, key)) {
    stored = reinterpret_cast<const detail::StoredKey*>(&table.intern(key));
    if (stored->store != store_.get()) {
      // The builder's first key, or the table started another store: the keys
      // the open dictionaries have in the one before stay held until none is
      // open, and the top's guesses, which no dictionary holds, are dropped.
      // (Links between keys lead only to keys found later, in the same store
      // or a later one.)
      if (store_) held_.push_back(std::move(store_));
      store_ = table.holdStore();
      firstKey_[0] = firstKey_[1] = nullptr;
    }
    guess[1] = guess[0];
    guess[0] = stored;
  }
  open.pending = stored;
  open.guess = stored->next;
}

namespace {
// Places the entries' keys by their hashes in an index of `slotCount` slots,
// none of them repeated.
template <class Slot, class Entry>
void placeKeys(Slot* slots, size_t slotCount, const Entry* entries, size_t count) {
  std::fill_n(slots, slotCount, Slot{0});
  size_t mask = slotCount - 1;
  for (size_t i = 0; i < count; ++i) {
    size_t s = entries[i].key->hash & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<Slot>(i + 1);
  }
}

// Fills the dictionary block's index, when it has one, with the entries' keys.
template <class Entry>
void indexEntries(detail::DictionaryBlock* block, const Entry* entries, size_t count) {
  size_t slotCount = block->slotCount;
  if (slotCount == 0) return;
  switch (detail::slotWidth(slotCount)) {
    case 1: placeKeys(static_cast<uint8_t*>(block->slots()), slotCount, entries, count); break;
    case 2: placeKeys(static_cast<uint16_t*>(block->slots()), slotCount, entries, count); break;
    default: placeKeys(static_cast<uint32_t*>(block->slots()), slotCount, entries, count); break;
  }
}
}  // namespace

Dictionary NestedDictionaryBuilder::close(KeyTable& table, ContainerArena& arena) {
  size_t start = open_.back().start, count = size_ - start;
  open_.pop_back();
  Dictionary d;
  if (count != 0) {
    Entry* entries = entries_ + start;
    // The quick way takes a dictionary whose keys all lie in the table's
    // store and none twice, with no nil value. The store keeps each text
    // once, so a key repeats exactly when it was marked for this dictionary
    // already.
    uint32_t stamp = ++table.stamp_;
    if (stamp == 0) stamp = table.stamp_ = 1;  // marks start at 0
    const detail::SharedBlock* store = table.store_.get();
    bool quick = true;
    for (size_t i = 0; i < count; ++i) {
      const detail::StoredKey* key = entries[i].key;
      quick &= (key->store == store) & (key->mark != stamp) & !entries[i].value.isNil();
      key->mark = stamp;
    }
    if (quick) {
      size_t slotCount = count > detail::DictionaryStorage::kIndexThreshold ? detail::slotCountFor(count) : 0;
      auto* block = detail::allocateBlock<detail::DictionaryBlock>(count, sizeof(Dictionary::StoredEntry),
                                                                   slotCount * detail::slotWidth(slotCount), &arena);
      block->slotCount = detail::containerCount(slotCount);
      block->keys = table.holdStore();
      Dictionary::StoredEntry* stored = block->entries();
      for (size_t i = 0; i < count; ++i)
        new (stored + i) Dictionary::StoredEntry{entries[i].key->text, std::move(entries[i].value)};
      indexEntries(block, entries, count);
      d.block_ = decltype(d.block_)(block);
    } else {
      d = closeThroughBuilder(table, arena, start);
    }
  }
  // The values were moved out: nil.
  size_ = start;
  if (open_.empty()) held_.clear();
  return d;
}

Dictionary NestedDictionaryBuilder::closeThroughBuilder(KeyTable& table, ContainerArena& arena, size_t start) {
  // The keys lie in stores the builder or the dictionaries holding them still hold.
  for (size_t i = start; i < size_; ++i) builder_.emplace(table, entries_[i].key->text) = std::move(entries_[i].value);
  return builder_.build(arena);
}

// ---- Value ----

static_assert(sizeof(Value) == 16);

Value::Value(std::string s) {
  auto kind = static_cast<uint8_t>(Kind::String);
  // Empty texts read as one static text and need no block.
  if (s.empty()) {
    new (&u_.text) detail::TextSlot{kind, false, 0, nullptr};
    return;
  }
  detail::TextBlock* block = detail::allocateTextBlock(1);
  std::string* text = new (detail::texts(block)) std::string(std::move(s));
  block->count = 1;
  detail::placeText(&u_.text, block, text, false);
}

Value::Value(const char* s) : Value(s ? Value(std::string(s)) : Value()) {}

void Value::placeObject(std::shared_ptr<Object> object) {
  place<Kind::Object>(u_.object, detail::ObjectRef::make(std::move(object)));
}

void Value::copyFrom(const Value& other) {
  switch (other.kind()) {
    case Kind::Boolean:
    case Kind::Number: new (&u_.number) Number(other.u_.number); break;
    case Kind::String:
      u_.text = other.u_.text;
      if (u_.text.text) detail::retainBlock(detail::textBlockOf(u_.text));
      break;
    case Kind::Data: place<Kind::Data>(u_.data, other.u_.data.item); break;
    case Kind::Array: place<Kind::Array>(u_.array, other.u_.array.item); break;
    case Kind::Dictionary: place<Kind::Dictionary>(u_.dictionary, other.u_.dictionary.item); break;
    case Kind::Object: place<Kind::Object>(u_.object, other.u_.object.item); break;
    case Kind::Date: place<Kind::Date>(u_.date, other.u_.date.item); break;
    case Kind::Nil:
    case Kind::Null: u_.head.kind = other.u_.head.kind; break;
  }
}

void Value::release() {
  switch (kind()) {
    case Kind::Boolean:
    case Kind::Number: u_.number.~Number(); break;
    case Kind::String:
      if (u_.text.text) detail::releaseText(detail::textBlockOf(u_.text));
      break;
    case Kind::Data: u_.data.item.~Data(); break;
    case Kind::Array: u_.array.item.~Array(); break;
    case Kind::Dictionary: u_.dictionary.item.~Dictionary(); break;
    case Kind::Object: std::destroy_at(&u_.object.item); break;
    case Kind::Date:
    case Kind::Nil:
    case Kind::Null: break;
  }
}

Value::Value(const Value& other) { copyFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const Value& Value::nil() {
  static const Value kNil;
  return kNil;
}

std::shared_ptr<Object> Value::asObject() const { return isObject() ? *u_.object.item.get() : nullptr; }

bool Value::boolValue() const {
  auto n = asNumber();
  return n && n->boolValue();
}

Value Value::valueForKey(std::string_view key) const {
  if (auto d = asDictionary()) return (*d)[key];
  if (auto o = asObject()) return o->valueForKey(key);
  return {};
}

const Value& Value::operator[](std::string_view key) const {
  auto d = asDictionary();
  return d ? (*d)[key] : nil();
}

const Value& Value::operator[](size_t index) const {
  auto a = asArray();
  return a ? (*a)[index] : nil();
}

std::string Value::description() const {
  switch (kind()) {
    case Kind::Nil: return "(null)";
    case Kind::Null: return "<null>";
    case Kind::Boolean:
    case Kind::Number: return u_.number.description();
    case Kind::String: return std::string(stringView());
    case Kind::Data: return u_.data.item.description();
    case Kind::Date: return u_.date.item.description();
    case Kind::Array: return u_.array.item.description();
    case Kind::Dictionary: return u_.dictionary.item.description();
    case Kind::Object: return (*u_.object.item.get())->description();
  }
  return {};
}

bool operator==(const Value& a, const Value& b) {
  // Booleans and numbers compare by value with each other.
  if (a.isNumber() && b.isNumber()) return a.u_.number == b.u_.number;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::Null: return true;
    case Value::Kind::String: return a.stringView() == b.stringView();
    case Value::Kind::Data: return a.u_.data.item == b.u_.data.item;
    case Value::Kind::Date: return a.u_.date.item == b.u_.date.item;
    case Value::Kind::Array: return a.u_.array.item == b.u_.array.item;
    case Value::Kind::Dictionary: return a.u_.dictionary.item == b.u_.dictionary.item;
    case Value::Kind::Object: {
      auto x = a.asObject(), y = b.asObject();
      return x == y || x->isEqual(*y);
    }
    default: return false;
  }
}

}  // namespace platform
