/*
 * Keeps a tree of maps and lists that pushes merge into and get() reads by dotted key. A push
 * checks the depth, queues its update under the recursive push lock, and the outermost push drains
 * the queue: each update is merged under the model mutex, then announced with that mutex released.
 * An update with a lifetime then goes to the store as flat dotted leaves. create() asks the store
 * for its saved leaves, and until onKeyValuesLoaded() has replayed them, push() blocks on threads
 * other than the replaying one.
 */
#include "tagmanager/TGDataLayer.h"

#include <charconv>
#include <exception>
#include <functional>
#include <unordered_map>

#include "platform/core/Error.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"

// The tree is kept in containers of its own, which the merge changes in
// place. Each container remembers the immutable snapshot it last handed out
// through get() until a merge passes through it, so reading a leaf costs a
// walk and reading a container that has not changed costs nothing more.

namespace {

struct Container;

/// One place in the tree: a value, or a container the merge made.
struct Slot {
  // Holds the value only while child is null: setting a leaf drops the child, and making a child
  // resets the leaf.
  platform::Value leaf;
  std::unique_ptr<Container> child;

  Slot() = default;
  explicit Slot(platform::Value v) : leaf(std::move(v)) {}
};

// Being transparent, together with std::equal_to<>, it lets the index be searched with a
// string_view without building a string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Container {
  explicit Container(bool list) : isList(list) {}

  const bool isList;
  std::vector<Slot> items;                            // a list
  // The index stores positions in this vector, not pointers, because growth moves the slots.
  std::vector<std::pair<std::string, Slot>> entries;  // a map, in the order its keys came
  // A map's keys once it has more than a few; keys are never removed.
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> index;
  // Filled by snapshotOf() from the const get(), hence mutable; modelMutex_ guards it. A merge
  // must reset it in each container it passes below the root, or get() would hand out old
  // contents.
  mutable platform::Value snapshot;  // nil once the container has changed

  // Up to eight keys are scanned in order; adding the ninth builds the index over all nine.
  static constexpr size_t kIndexThreshold = 8;

  const Slot* find(std::string_view key) const {
    if (!index.empty()) {
      // Once filled, the index covers every key, so a miss here is final and needs no scan.
      auto it = index.find(key);
      return it == index.end() ? nullptr : &entries[it->second].second;
    }
    for (const auto& [k, slot] : entries)
      if (k == key) return &slot;
    return nullptr;
  }

  // The reference holds only until the next key is added to this container, since that may
  // reallocate entries.
  Slot& findOrAdd(std::string_view key) {
    if (const Slot* slot = find(key)) return const_cast<Slot&>(*slot);
    entries.emplace_back(std::string(key), Slot());
    if (!index.empty()) {
      index.emplace(entries.back().first, static_cast<uint32_t>(entries.size() - 1));
    } else if (entries.size() > kIndexThreshold) {
      index.reserve(entries.size() * 2);
      for (uint32_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
    }
    return entries.back().second;
  }
};

/// The slot's container of the kind, made in place of whatever was there.
Container& containerIn(Slot& slot, bool list) {
  // A container of the same kind is kept with its contents, which is what makes maps merge key by
  // key; only its snapshot goes, as the caller is about to change it.
  if (!slot.child || slot.child->isList != list) {
    slot.child = std::make_unique<Container>(list);
    slot.leaf = platform::Value();
  } else {
    slot.child->snapshot = platform::Value();
  }
  return *slot.child;
}

// Declared ahead because maps and lists merge their items through it, and it calls them back for
// nested ones.
void mergeInto(Slot& to, const platform::Value& from);

void mergeMap(const platform::Dictionary& from, Container& to) {
  for (const auto& [key, value] : from) mergeInto(to.findOrAdd(key), value);
}

void mergeList(const platform::Array& from, Container& to) {
  while (to.items.size() < from.size()) to.items.emplace_back(platform::Value::null());
  // Items beyond the update's length stay: merging [9] into [1, 2, 3] gives [9, 2, 3].
  for (size_t i = 0; i < from.size(); ++i) mergeInto(to.items[i], from[i]);
}

void mergeInto(Slot& to, const platform::Value& from) {
  if (const platform::Array* list = from.asArray()) {
    mergeList(*list, containerIn(to, true));
  } else if (const platform::Dictionary* map = from.asDictionary()) {
    mergeMap(*map, containerIn(to, false));
  } else {
    // Drops the whole subtree that was here, also when the new value is null.
    to.child.reset();
    to.leaf = from;
  }
}

// Rebuilds only what changed: a child that still has its snapshot is reused, so after one leaf
// changes just the containers on its path are built again. The caller must hold modelMutex_,
// because this writes the snapshots.
const platform::Value& snapshotOf(const Container& c) {
  if (!c.snapshot.isNil()) return c.snapshot;
  auto valueOf = [](const Slot& s) -> const platform::Value& { return s.child ? snapshotOf(*s.child) : s.leaf; };
  if (c.isList) {
    platform::ArrayBuilder b;
    b.reserve(c.items.size());
    for (const Slot& s : c.items) b.add(valueOf(s));
    c.snapshot = b.build();
  } else {
    std::vector<platform::Dictionary::Entry> entries;
    entries.reserve(c.entries.size());
    for (const auto& [key, s] : c.entries) entries.emplace_back(key, valueOf(s));
    c.snapshot = platform::DictionaryBuilder(std::move(entries)).build();
  }
  return c.snapshot;
}

/// Calls fn(component, isLast) for each "."-separated component.
template <class Fn>
void forEachComponent(std::string_view key, Fn fn) {
  // Empty components are passed on too: "a..b" gives "a", "" and "b", and an empty key gives one
  // empty component marked as last.
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      fn(key.substr(start), true);
      return;
    }
    fn(key.substr(start, dot - start), false);
    start = dot + 1;
  }
}

size_t componentCount(std::string_view key) {
  // One more than the number of dots, so it agrees with forEachComponent(): "a.b.c" counts 3.
  size_t n = 1;
  for (char c : key) n += c == '.';
  return n;
}

/// How deep the containers go (0 for anything else); stops counting past `limit`.
int containerDepth(const platform::Value& v, int limit) {
  // Answering 1 even for a leaf cannot refuse a value that fits: the limit drops below zero only
  // inside a container that is itself already one too many. It also bounds the recursion.
  if (limit < 0) return 1;
  int deepest = 0;
  if (const platform::Array* list = v.asArray()) {
    for (const platform::Value& item : *list) deepest = std::max(deepest, containerDepth(item, limit - 1));
  } else if (const platform::Dictionary* map = v.asDictionary()) {
    for (const auto& [key, item] : *map) deepest = std::max(deepest, containerDepth(item, limit - 1));
  } else {
    return 0;
  }
  return deepest + 1;
}

/// Whether the value under the dotted key stays within the depth the data layer takes.
bool withinDepth(std::string_view key, const platform::Value& value) {
  size_t components = componentCount(key);
  // Comes before the subtraction, so the room left is never negative. A key "a.b" has 2 components
  // and leaves room for 510 nested containers of the 512.
  if (components > static_cast<size_t>(TGDataLayer::kMaxUpdateDepth)) return false;
  int room = TGDataLayer::kMaxUpdateDepth - static_cast<int>(components);
  return containerDepth(value, room) <= room;
}

void logTooDeep() {
  TGLog::error("Data layer update nested more than " + std::to_string(TGDataLayer::kMaxUpdateDepth) +
               " levels deep: ignored");
}

void flattenMapHelper(const platform::Dictionary& map, const std::string& keyPrefix, std::vector<TGKeyValue>& accum) {
  // The top level gets no leading dot. {a: {b: 1, c: [2]}} gives "a.b" = 1 and "a.c" = [2]; an
  // empty inner map gives no leaf.
  std::string prefix = keyPrefix.empty() ? keyPrefix : keyPrefix + ".";
  for (const auto& [key, value] : map) {
    std::string fullKey = prefix + key;
    if (const platform::Dictionary* inner = value.asDictionary())
      flattenMapHelper(*inner, fullKey, accum);
    else if (fullKey != "rtm.lifetime")
      accum.emplace_back(std::move(fullKey), value);
  }
}

// The data layer whose saved leaves this thread is replaying: a listener's
// push on that thread must not wait for the replay it is part of.
thread_local const TGDataLayer* tReplaying = nullptr;

}  // namespace

// Defined only here, so other code cannot make one: the constructor is public for make_shared, yet
// only create() can call it.
struct TGDataLayer::Passkey {};

struct TGDataLayer::Model {
  Container root{false};
};

std::shared_ptr<TGDataLayer> TGDataLayer::create() {
  return create(std::make_shared<TGNoopDataLayerPersistentStore>());
}

std::shared_ptr<TGDataLayer> TGDataLayer::create(std::shared_ptr<TGDataLayerPersistentStore> store) {
  if (!store) store = std::make_shared<TGNoopDataLayerPersistentStore>();
  // Loading has to follow make_shared: loadSavedMaps() uses shared_from_this(), which does not
  // work inside the constructor.
  auto dataLayer = std::make_shared<TGDataLayer>(Passkey{}, std::move(store));
  dataLayer->loadSavedMaps();
  return dataLayer;
}

TGDataLayer::TGDataLayer(const Passkey&, std::shared_ptr<TGDataLayerPersistentStore> store)
    : persistentStore_(std::move(store)),
      listeners_(std::make_shared<const std::vector<std::shared_ptr<TGDataLayerListener>>>()),
      model_(std::make_unique<Model>()),
      lifetimePattern_(platform::RegularExpression::create("^(\\d+)\\s*([smhd]?)$")) {}

// Defined where Model is complete, as unique_ptr needs that to delete it.
TGDataLayer::~TGDataLayer() = default;

void TGDataLayer::loadSavedMaps() {
  // The callback owns a reference, so the data layer lives at least as long as the store keeps the
  // callback.
  persistentStore_->loadSaved(std::make_shared<TGDataLayerCallback>(shared_from_this()));
}

void TGDataLayer::onKeyValuesLoaded(const std::vector<TGKeyValue>& keyValues) {
  // The previous value is kept and put back, so a replay started within another data layer's
  // replay on this thread does not end the outer one's exemption.
  const TGDataLayer* outer = std::exchange(tReplaying, this);
  for (const TGKeyValue& kv : keyValues) {
    if (!withinDepth(kv.key(), kv.value())) {
      logTooDeep();
      continue;
    }
    // A listener that raises loses only its own leaf; the replay goes on and
    // the data layer becomes ready in any case.
    try {
      pushWithoutWaitingForSaved(expandKey(kv.key(), kv.value()));
    } catch (const platform::NamedException& e) {
      TGLog::error("Restoring the saved value of " + kv.key() + " raised " + e.name() + ": " + e.reason());
    } catch (const std::exception& e) {
      TGLog::error("Restoring the saved value of " + kv.key() + " raised: " + e.what());
    } catch (...) {
      TGLog::error("Restoring the saved value of " + kv.key() + " raised");
    }
  }
  tReplaying = outer;
  markLoaded();
}

void TGDataLayer::markLoaded() {
  // The flag changes under the condition's lock, so a pusher that has just tested it and is about
  // to sleep cannot miss the broadcast.
  auto lock = persistentStoreLoadingCondition_.lock();
  persistentStoreLoaded_.store(true, std::memory_order_release);
  persistentStoreLoadingCondition_.broadcast();
}

void TGDataLayer::push(const platform::Dictionary& update) {
  // The wait comes before pushLock_ is taken; a thread waiting with that lock held would stop the
  // replay, which needs it for each leaf. Once loaded, the flag alone is read and the condition's
  // lock is skipped.
  if (!persistentStoreLoaded_.load(std::memory_order_acquire) && tReplaying != this) {
    auto lock = persistentStoreLoadingCondition_.lock();
    persistentStoreLoadingCondition_.wait(lock,
                                          [this] { return persistentStoreLoaded_.load(std::memory_order_acquire); });
  }
  pushWithoutWaitingForSaved(update);
}

void TGDataLayer::pushValue(const platform::Value& value, std::string_view key) {
  // Checked before the nesting is built, so a key of many dots costs nothing.
  if (!withinDepth(key, value)) {
    logTooDeep();
    return;
  }
  // The push checks the depth again and gets the same sum: "a.b.c" with a plain value is 3
  // components here, and there 1 component plus 2 nested maps.
  push(expandKey(key, value));
}

void TGDataLayer::pushWithoutWaitingForSaved(const platform::Dictionary& update) {
  // Checked for all entries before anything is queued, so one entry that is too deep refuses the
  // whole update.
  for (const auto& [key, value] : update) {
    if (!withinDepth(key, value)) {
      logTooDeep();
      return;
    }
  }
  // Recursive, because a listener called from the drain below may push on this same thread.
  std::lock_guard<platform::RecursiveLock> guard(pushLock_);
  updateQueue_.push_front(update);
  const int64_t depth = pushDepth_++;
  // Restores the depth also when a listener raises; otherwise no later push would see depth 0 and
  // the queue would not be drained again.
  struct Unwind {
    int64_t& depth;
    ~Unwind() { --depth; }
  } unwind{pushDepth_};
  // A nested push only queues: it returns before its update is merged, and the outermost push
  // merges it after the current update has been announced to all listeners.
  if (depth == 0) processQueuedUpdates();
  savePersistentlyIfNeeded(update);
}

void TGDataLayer::processQueuedUpdates() {
  int processed = 0;
  while (!updateQueue_.empty()) {
    // Taken from the back, so updates merge in the order they were pushed, and removed before
    // processing because listeners may add to the queue meanwhile.
    platform::Dictionary update = std::move(updateQueue_.back());
    updateQueue_.pop_back();
    processUpdate(update);
    // Counted after the work: when this raises, the 501st update has already been merged and
    // announced. The queue is emptied so that the next push does not go on with the same loop.
    if (++processed > kMaxUpdatesPerPush) {
      updateQueue_.clear();
      throw platform::NamedException("TGListenerPushLoop", "Seems like an infinite loop of pushing to the data layer?");
    }
  }
}

void TGDataLayer::processUpdate(const platform::Dictionary& update) {
  {
    // Held for the merge only; listeners run after the block ends, so they can call get() without
    // blocking on it.
    std::lock_guard lock(modelMutex_);
    Container& root = model_->root;
    for (const auto& entry : update) {
      // Plain references, not a structured binding: the lambda below captures them.
      const auto& key = entry.first;
      const auto& value = entry.second;
      // The same as merging expandKey(key, value) into the root, without making the nested maps.
      Container* map = &root;
      // For "a.b" = 5, the slot "a" becomes a map, or stays one with its other keys, and then "b"
      // in it takes 5. containerIn() resets the snapshot at each step down.
      forEachComponent(key, [&](std::string_view component, bool last) {
        Slot& slot = map->findOrAdd(component);
        if (last)
          mergeInto(slot, value);
        else
          map = &containerIn(slot, false);
      });
    }
  }
  notifyListeners(update);
}

void TGDataLayer::notifyListeners(const platform::Dictionary& update) {
  std::shared_ptr<const std::vector<std::shared_ptr<TGDataLayerListener>>> listeners;
  {
    std::lock_guard lock(listenersMutex_);
    // Only the pointer is copied. The vector behind it is not changed again, so listeners may
    // register or unregister while this loop runs.
    listeners = listeners_;
  }
  // A listener that raises ends the round, and those registered after it do not hear this update.
  for (const auto& listener : *listeners) listener->changed(update);
}

platform::Value TGDataLayer::get(std::string_view key) const {
  std::lock_guard lock(modelMutex_);
  const Container* map = &model_->root;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    const Slot* slot = map->find(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!slot) return {};
    // Tested before the end of the key: with "a" set to null, "a.b" answers null too, whereas with
    // "a" set to 5 it answers nil below.
    if (!slot->child && slot->leaf.isNull()) return platform::Value::null();
    if (dot == std::string_view::npos) return slot->child ? snapshotOf(*slot->child) : slot->leaf;
    if (!slot->child || slot->child->isList) return {};
    map = slot->child.get();
    start = dot + 1;
  }
}

void TGDataLayer::clearPersistentKeysWithPrefix(std::string_view prefix) {
  platform::DictionaryBuilder update;
  update.set(std::string(prefix), platform::Value::null());
  // push() waits for the replay, so saved leaves are already in the tree when the null replaces
  // them and cannot come back over it.
  push(update.build());
  persistentStore_->clearKeysWithPrefix(prefix);
}

void TGDataLayer::registerListener(std::shared_ptr<TGDataLayerListener> listener) {
  if (!listener) return;
  std::lock_guard lock(listenersMutex_);
  // Compares pointers, so two distinct listeners that behave alike are both kept.
  for (const auto& l : *listeners_)
    if (l == listener) return;
  auto next = std::make_shared<std::vector<std::shared_ptr<TGDataLayerListener>>>(*listeners_);
  next->push_back(std::move(listener));
  listeners_ = std::move(next);
}

void TGDataLayer::unregisterListener(const std::shared_ptr<TGDataLayerListener>& listener) {
  std::lock_guard lock(listenersMutex_);
  // Builds a new vector rather than erasing in place, as a notification may be walking the old
  // one.
  auto next = std::make_shared<std::vector<std::shared_ptr<TGDataLayerListener>>>(*listeners_);
  std::erase(*next, listener);
  listeners_ = std::move(next);
}

platform::Dictionary TGDataLayer::expandKey(std::string_view key, const platform::Value& value) {
  std::vector<std::string_view> components;
  forEachComponent(key, [&](std::string_view component, bool) { components.push_back(component); });
  platform::Value nested = value;
  // Builds from the inside out: for "a.b.c", first {c: value}, then {b: {c: value}}; the return
  // wraps that in "a". There is at least one component, even for an empty key.
  for (size_t i = components.size(); i-- > 1;) nested = platform::Dictionary{{std::string(components[i]), nested}};
  return platform::Dictionary{{std::string(components[0]), nested}};
}

std::vector<TGKeyValue> TGDataLayer::flattenMap(const platform::Dictionary& update) {
  std::vector<TGKeyValue> accum;
  flattenMapHelper(update, std::string(), accum);
  return accum;
}

void TGDataLayer::savePersistentlyIfNeeded(const platform::Dictionary& update) {
  // The lifetime is above zero whenever there is one, so the cast to unsigned keeps its value.
  if (auto lifetime = getLifetimeValue(update))
    persistentStore_->saveKeyValues(flattenMap(update), static_cast<uint64_t>(*lifetime));
}

std::optional<int64_t> TGDataLayer::getLifetimeValue(const platform::Dictionary& update) const {
  const platform::Dictionary* rtm = update["rtm"].asDictionary();
  if (!rtm) return std::nullopt;
  const platform::Value* lifetime = rtm->find("lifetime");
  if (!lifetime) return std::nullopt;
  // A lifetime that is not a string, such as a number, is parsed from its description.
  return parseLifetime(lifetime->isString() ? *lifetime->asString() : lifetime->description());
}

std::optional<int64_t> TGDataLayer::parseLifetime(std::string_view text) const {
  std::optional<platform::RegularExpression::Match> match = lifetimePattern_->firstMatch(text);
  if (!match) {
    TGLog::info("unknown lifetime: " + std::string(text));
    return std::nullopt;
  }
  const std::string digits = match->group(1).value_or("");
  // \d takes digits of every script, which are no number here; a count beyond
  // 64 bits is refused rather than cut to the largest one.
  int64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (TGTypes::numberWithString(digits).isNil() || ec != std::errc() || end != digits.data() + digits.size()) {
    TGLog::warning("illegal number in lifetime value: " + std::string(text));
    return std::nullopt;
  }
  // The pattern admits no sign, so only zero gets here; "-5" has already failed to match.
  if (count <= 0) {
    TGLog::warning("non-positive lifetime: " + std::string(text));
    return std::nullopt;
  }
  // Without a unit the count is already milliseconds: "5000" stays 5000, while "10 s" gives 10 *
  // 1000 = 10000 and "2h" gives 2 * 3600000 = 7200000.
  int64_t factor = 1;
  const std::string unit = match->group(2).value_or("");
  if (!unit.empty()) {
    // Needs no default, as the pattern lets only these four letters through.
    switch (unit[0]) {
      case 's': factor = 1000; break;
      case 'm': factor = int64_t{60} * 1000; break;
      case 'h': factor = int64_t{60} * 60 * 1000; break;
      case 'd': factor = int64_t{24} * 60 * 60 * 1000; break;
    }
  }
  int64_t millis = 0;
  // A count that fits may still overflow here: 200000000000 days is about 1.7e19 milliseconds,
  // above the signed 64-bit maximum of about 9.2e18.
  if (__builtin_mul_overflow(count, factor, &millis)) {
    TGLog::warning("illegal number in lifetime value: " + std::string(text));
    return std::nullopt;
  }
  return millis;
}
