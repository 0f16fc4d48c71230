#include "json/JsonStreamParserAdapter.h"

#include <iterator>
#include <tuple>

JsonStreamParserAdapter::JsonStreamParserAdapter() {
  stack_.reserve(32);
  keyStack_.reserve(32);
}

void JsonStreamParserAdapter::pop() {
  stack_.pop_back();
  currentType_ = stack_.empty() ? None : stack_.back().type;
}

template <class T>
void JsonStreamParserAdapter::parserFound(JsonStreamParser& parser, T&& v) {
  switch (currentType_) {
    case DictionaryType:
      if (keyStack_.empty()) return;  // only a caller driving the adapter by hand gets here
      entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(keyStack_.back())),
                            std::forward_as_tuple(std::forward<T>(v)));
      keyStack_.pop_back();
      break;
    case ArrayType: values_.emplace_back(std::forward<T>(v)); break;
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
    stack_.push_back({DictionaryType, entries_.size()});
    currentType_ = DictionaryType;
  }
}

void JsonStreamParserAdapter::parserFoundObjectKey(JsonStreamParser&, std::string_view key) {
  // Keys of skipped levels are never used.
  if (currentType_ == DictionaryType) keyStack_.emplace_back(key);
}

void JsonStreamParserAdapter::parserFoundObjectEnd(JsonStreamParser& parser) {
  if (depth_ == 0) return;
  if (depth_-- > levelsToSkip_) {
    auto from = entries_.begin() + static_cast<std::ptrdiff_t>(stack_.back().first);
    platform::DictionaryBuilder builder(std::vector<platform::Dictionary::Entry>(
        std::make_move_iterator(from), std::make_move_iterator(entries_.end())));
    entries_.erase(from, entries_.end());
    pop();
    parserFound(parser, builder.build());
  }
}

void JsonStreamParserAdapter::parserFoundArrayStart(JsonStreamParser&) {
  if (++depth_ > levelsToSkip_) {
    stack_.push_back({ArrayType, values_.size()});
    currentType_ = ArrayType;
  }
}

void JsonStreamParserAdapter::parserFoundArrayEnd(JsonStreamParser& parser) {
  if (depth_ == 0) return;
  if (depth_-- > levelsToSkip_) {
    size_t first = stack_.back().first;
    platform::ArrayBuilder builder;
    auto from = values_.begin() + static_cast<std::ptrdiff_t>(first);
    builder.items().assign(std::make_move_iterator(from), std::make_move_iterator(values_.end()));
    values_.erase(from, values_.end());
    pop();
    parserFound(parser, builder.build());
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
  parserFound(parser, string);
}
