#include "platform/core/Value.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

#include "platform/core/Calendar.h"
#include "platform/core/Format.h"
#include "platform/core/Object.h"

namespace platform {

// ---- Data ----

Data::Data(std::vector<uint8_t> bytes) {
  if (!bytes.empty()) bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

Data::Data(const void* bytes, size_t size) {
  if (size > 0) {
    auto p = static_cast<const uint8_t*>(bytes);
    bytes_ = std::make_shared<const std::vector<uint8_t>>(p, p + size);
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
const std::vector<Value>& emptyItems() {
  static const std::vector<Value> empty;
  return empty;
}

// Texts in container descriptions are quoted unless they are plain words.
std::string quotedIfNeeded(const std::string& s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '$' || c == '/' || c == ':';
  });
  if (plain) return s;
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
  if (auto s = v.asString()) return quotedIfNeeded(*s);
  return v.description();
}
}  // namespace

Array::Array(std::initializer_list<Value> values) : Array(std::vector<Value>(values)) {}

Array::Array(std::vector<Value> values) {
  if (!values.empty()) items_ = std::make_shared<const std::vector<Value>>(std::move(values));
}

size_t Array::size() const { return items_ ? items_->size() : 0; }
const Value& Array::operator[](size_t index) const { return index < size() ? (*items_)[index] : Value::nil(); }
const Value* Array::begin() const { return items().data(); }
const Value* Array::end() const { return items().data() + size(); }
const std::vector<Value>& Array::items() const { return items_ ? *items_ : emptyItems(); }
std::string Array::description() const { return describeArray(*this, 0); }

bool operator==(const Array& a, const Array& b) {
  if (a.items_ == b.items_) return true;
  return a.items() == b.items();
}

void ArrayBuilder::add(Value value) { items_.push_back(std::move(value)); }
Array ArrayBuilder::build() {
  Array a(std::move(items_));
  items_.clear();
  return a;
}

// ---- Dictionary storage ----

namespace detail {

static size_t hashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

long DictionaryStorage::indexOf(std::string_view key) const {
  if (slots.empty()) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first == key) return static_cast<long>(i);
    return -1;
  }
  size_t mask = slots.size() - 1;
  for (size_t s = hashKey(key) & mask;; s = (s + 1) & mask) {
    uint32_t slot = slots[s];
    if (slot == 0) return -1;
    if (entries[slot - 1].first == key) return static_cast<long>(slot - 1);
  }
}

void DictionaryStorage::rebuildIndex() {
  slots.clear();
  if (entries.size() <= kIndexThreshold) return;
  size_t n = 16;
  while (n < entries.size() * 2) n *= 2;
  slots.assign(n, 0);
  size_t mask = n - 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t s = hashKey(entries[i].first) & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<uint32_t>(i + 1);
  }
}

void DictionaryStorage::append(std::string key, Value value) {
  entries.emplace_back(std::move(key), std::move(value));
  if (slots.empty()) {
    if (entries.size() > kIndexThreshold) rebuildIndex();
    return;
  }
  if (entries.size() * 2 > slots.size()) {
    rebuildIndex();
    return;
  }
  size_t mask = slots.size() - 1;
  size_t s = hashKey(entries.back().first) & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<uint32_t>(entries.size());
}

bool DictionaryStorage::indexPlacedEntries() {
  slots.clear();
  if (entries.size() <= kIndexThreshold) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].second.isNil()) return false;
      for (size_t j = 0; j < i; ++j)
        if (entries[j].first == entries[i].first) return false;
    }
    return true;
  }
  size_t n = 16;
  while (n < entries.size() * 2) n *= 2;
  slots.assign(n, 0);
  size_t mask = n - 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].second.isNil()) return false;
    size_t s = hashKey(entries[i].first) & mask;
    for (; slots[s] != 0; s = (s + 1) & mask)
      if (entries[slots[s] - 1].first == entries[i].first) return false;
    slots[s] = static_cast<uint32_t>(i + 1);
  }
  return true;
}

void DictionaryStorage::erase(size_t index) {
  entries.erase(entries.begin() + static_cast<long>(index));
  rebuildIndex();
}

}  // namespace detail

// ---- Dictionary ----

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  DictionaryBuilder b;
  for (const auto& e : entries) b.set(e.first, e.second);
  *this = b.build();
}

size_t Dictionary::size() const { return storage_ ? storage_->entries.size() : 0; }

const Value* Dictionary::find(std::string_view key) const {
  if (!storage_) return nullptr;
  long i = storage_->indexOf(key);
  return i < 0 ? nullptr : &storage_->entries[static_cast<size_t>(i)].second;
}

const Value& Dictionary::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value::nil();
}

const Dictionary::Entry* Dictionary::begin() const { return storage_ ? storage_->entries.data() : nullptr; }
const Dictionary::Entry* Dictionary::end() const { return storage_ ? storage_->entries.data() + size() : nullptr; }

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& e : *this) out.push_back(e.first);
  return out;
}

std::string Dictionary::description() const { return describeDictionary(*this, 0); }

bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.storage_ == b.storage_) return true;
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

DictionaryBuilder::DictionaryBuilder() = default;
DictionaryBuilder::DictionaryBuilder(const Dictionary& from) {
  if (from.storage_) storage_ = std::make_shared<detail::DictionaryStorage>(*from.storage_);
}
DictionaryBuilder::DictionaryBuilder(std::vector<Dictionary::Entry> entries) {
  if (entries.empty()) return;
  storage_ = std::make_shared<detail::DictionaryStorage>();
  storage_->entries = std::move(entries);
  if (storage_->indexPlacedEntries()) return;
  // Rare: repeated keys or nil values; set them one by one.
  std::vector<Dictionary::Entry> given = std::move(storage_->entries);
  storage_->entries.clear();
  storage_->slots.clear();
  storage_->entries.reserve(given.size());
  for (auto& entry : given) set(std::move(entry.first), std::move(entry.second));
}

DictionaryBuilder::DictionaryBuilder(DictionaryBuilder&&) noexcept = default;
DictionaryBuilder& DictionaryBuilder::operator=(DictionaryBuilder&&) noexcept = default;
DictionaryBuilder::~DictionaryBuilder() = default;

void DictionaryBuilder::set(std::string key, Value value) {
  if (!storage_) storage_ = std::make_shared<detail::DictionaryStorage>();
  long i = storage_->indexOf(key);
  if (value.isNil()) {
    if (i >= 0) storage_->erase(static_cast<size_t>(i));
    return;
  }
  if (i >= 0) {
    storage_->entries[static_cast<size_t>(i)].second = std::move(value);
  } else {
    storage_->append(std::move(key), std::move(value));
  }
}

bool DictionaryBuilder::remove(std::string_view key) {
  if (!storage_) return false;
  long i = storage_->indexOf(key);
  if (i < 0) return false;
  storage_->erase(static_cast<size_t>(i));
  return true;
}

Value* DictionaryBuilder::find(std::string_view key) {
  if (!storage_) return nullptr;
  long i = storage_->indexOf(key);
  return i < 0 ? nullptr : &storage_->entries[static_cast<size_t>(i)].second;
}

void DictionaryBuilder::reserve(size_t n) {
  if (!storage_) storage_ = std::make_shared<detail::DictionaryStorage>();
  storage_->entries.reserve(n);
}

size_t DictionaryBuilder::size() const { return storage_ ? storage_->entries.size() : 0; }

Dictionary DictionaryBuilder::build() {
  Dictionary d;
  // The storage (made together with its reference count) becomes the
  // dictionary's; the builder starts afresh when it is used again.
  if (storage_ && !storage_->entries.empty()) d.storage_ = std::move(storage_);
  storage_.reset();
  return d;
}

// ---- Value ----

Value::Value(const char* s) {
  if (s) v_ = std::string(s);
}

const Value& Value::nil() {
  static const Value kNil;
  return kNil;
}

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Nil;
    case 1: return Kind::Null;
    case 2: return std::get<platform::Number>(v_).isBool() ? Kind::Boolean : Kind::Number;
    case 3: return Kind::String;
    case 4: return Kind::Data;
    case 5: return Kind::Date;
    case 6: return Kind::Array;
    case 7: return Kind::Dictionary;
    default: return Kind::Object;
  }
}

std::shared_ptr<Object> Value::asObject() const {
  auto p = std::get_if<std::shared_ptr<platform::Object>>(&v_);
  return p ? *p : nullptr;
}

bool Value::boolValue() const {
  auto n = asNumber();
  return n && n->boolValue();
}

std::string_view Value::stringView() const {
  auto s = asString();
  return s ? std::string_view(*s) : std::string_view();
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
  switch (v_.index()) {
    case 0: return "(null)";
    case 1: return "<null>";
    case 2: return std::get<platform::Number>(v_).description();
    case 3: return std::get<std::string>(v_);
    case 4: return std::get<platform::Data>(v_).description();
    case 5: return std::get<platform::Date>(v_).description();
    case 6: return std::get<platform::Array>(v_).description();
    case 7: return std::get<platform::Dictionary>(v_).description();
    default: return std::get<std::shared_ptr<platform::Object>>(v_)->description();
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.isObject()) {
    auto x = a.asObject(), y = b.asObject();
    return x == y || x->isEqual(*y);
  }
  return a.v_ == b.v_;
}

}  // namespace platform
