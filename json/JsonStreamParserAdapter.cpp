#include "json/JsonStreamParserAdapter.h"

#include <new>

#include "json/JsonStreamParserLoop.h"

JsonStreamParserAdapter::JsonStreamParserAdapter() {
  stack_.reserve(32);
  arrayStarts_.reserve(32);
}

JsonStreamParserAdapter::ItemRun::~ItemRun() {
  for (platform::Value& value : std::span(items_, size_)) value.~Value();
  ::operator delete(items_);
}

void JsonStreamParserAdapter::ItemRun::grow() {
  size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
  auto* fresh = static_cast<platform::Value*>(::operator new(capacity * sizeof(platform::Value)));
  // A move leaves nil, which needs no destructor.
  for (size_t i = 0; i < size_; ++i) new (fresh + i) platform::Value(std::move(items_[i]));
  ::operator delete(items_);
  items_ = fresh;
  capacity_ = capacity;
}

void JsonStreamParserAdapter::pop() {
  stack_.pop_back();
  currentType_ = stack_.empty() ? None : stack_.back();
}

// Made in line in each step, so a number made just before is built straight
// into its place instead of through memory.
template <class T>
[[gnu::always_inline]] inline void JsonStreamParserAdapter::parserFound(JsonStreamParser& parser, T&& v) {
  switch (currentType_) {
    // Without a key (only a caller driving the adapter by hand gets there) the value is dropped.
    case DictionaryType: dictionaries_.add(std::forward<T>(v)); break;
    case ArrayType: {
      // Made in a nil place too: the value is never handed to the vector's
      // growing path, so a number made just before stays in registers.
      platform::Value& place = items_.emplace();
      new (&place) platform::Value(std::forward<T>(v));
      break;
    }
    case None: deliverToDelegate(parser, platform::Value(std::forward<T>(v))); break;
  }
}

void JsonStreamParserAdapter::deliverToDelegate(JsonStreamParser& parser, platform::Value value) {
  if (auto delegate = delegate_.lock()) {
    if (auto array = value.asArray())
      delegate->parserFoundArray(parser, *array);
    else
      delegate->parserFoundObject(parser, std::move(value));
  }
}

void JsonStreamParserAdapter::parserFoundObjectStart(JsonStreamParser&) {
  if (++depth_ > levelsToSkip_) {
    dictionaries_.open();
    stack_.push_back(DictionaryType);
    currentType_ = DictionaryType;
  }
}

void JsonStreamParserAdapter::parserFoundObjectKey(JsonStreamParser&, std::string_view key) {
  // Keys of skipped levels are never used.
  if (currentType_ == DictionaryType) dictionaries_.key(keys_, key);
}

void JsonStreamParserAdapter::parserFoundObjectEnd(JsonStreamParser& parser) {
  if (depth_ == 0) return;
  // A type mismatch only comes from a caller driving the adapter by hand.
  if (depth_-- > levelsToSkip_ && currentType_ == DictionaryType) {
    platform::Dictionary dictionary = dictionaries_.close(keys_, containers_);
    pop();
    parserFound(parser, std::move(dictionary));
  }
}

void JsonStreamParserAdapter::parserFoundArrayStart(JsonStreamParser&) {
  if (++depth_ > levelsToSkip_) {
    arrayStarts_.push_back(items_.size());
    stack_.push_back(ArrayType);
    currentType_ = ArrayType;
  }
}

void JsonStreamParserAdapter::parserFoundArrayEnd(JsonStreamParser& parser) {
  if (depth_ == 0) return;
  if (depth_-- > levelsToSkip_ && currentType_ == ArrayType) {
    size_t start = arrayStarts_.back();
    arrayStarts_.pop_back();
    platform::Array array = platform::ArrayBuilder::build(items_.from(start), containers_);
    items_.dropNilFrom(start);
    pop();
    parserFound(parser, std::move(array));
  }
}

void JsonStreamParserAdapter::parserFoundBoolean(JsonStreamParser& parser, bool value) { parserFound(parser, value); }

void JsonStreamParserAdapter::parserFoundNull(JsonStreamParser& parser) {
  parserFound(parser, platform::Value::null());
}

void JsonStreamParserAdapter::parserFoundNumber(JsonStreamParser& parser, const platform::Number& number) {
  parserFound(parser, number);
}

void JsonStreamParserAdapter::parserFoundString(JsonStreamParser& parser, std::string_view string) {
  // Made where it is kept: a text made apart and moved in is written in parts
  // and read back whole, which the processor cannot forward from its stores.
  switch (currentType_) {
    case DictionaryType:
      if (platform::Value* place = dictionaries_.place()) texts_.place(*place, string);
      break;
    case ArrayType: texts_.place(items_.emplace(), string); break;
    case None: deliverToDelegate(parser, texts_.make(string)); break;
  }
}

// The events as the adapter's own steps, made in line in the parser's loop.
struct JsonStreamParserAdapter::Events {
  JsonStreamParserAdapter& adapter;

  void objectStart(JsonStreamParser& p) { adapter.JsonStreamParserAdapter::parserFoundObjectStart(p); }
  void objectKey(JsonStreamParser& p, std::string_view key) {
    adapter.JsonStreamParserAdapter::parserFoundObjectKey(p, key);
  }
  void objectEnd(JsonStreamParser& p) { adapter.JsonStreamParserAdapter::parserFoundObjectEnd(p); }
  void arrayStart(JsonStreamParser& p) { adapter.JsonStreamParserAdapter::parserFoundArrayStart(p); }
  void arrayEnd(JsonStreamParser& p) { adapter.JsonStreamParserAdapter::parserFoundArrayEnd(p); }
  // Values are made where they are stored, in line.
  [[gnu::always_inline]] void boolean(JsonStreamParser& p, bool value) { adapter.parserFound(p, value); }
  [[gnu::always_inline]] void null(JsonStreamParser& p) { adapter.parserFound(p, platform::Value::null()); }
  template <class N>
  void number(JsonStreamParser& p, const N& number) {
    adapter.parserFound(p, number);
  }
  [[gnu::always_inline]] void string(JsonStreamParser& p, std::string_view text) {
    adapter.JsonStreamParserAdapter::parserFoundString(p, text);
  }
};

JsonStreamParserStatus JsonStreamParser::readTokensInto(JsonStreamParserAdapter& adapter) {
  JsonStreamParserAdapter::Events events{adapter};
  return readTokens(events);
}
