#pragma once
// The usual parser delegate: builds arrays and dictionaries from the parser's
// events and hands each finished top-level document (or each value found
// below `levelsToSkip` levels) to its own delegate.

#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "json/JsonStreamParser.h"
#include "platform/core/Value.h"

class JsonStreamParserAdapterDelegate {
 public:
  virtual ~JsonStreamParserAdapterDelegate() = default;
  virtual void parserFoundArray(JsonStreamParser& parser, platform::Array array) = 0;
  /// A dictionary, or any other value delivered at the top level that is not an array.
  virtual void parserFoundObject(JsonStreamParser& parser, platform::Value object) = 0;
};

class JsonStreamParserAdapter : public JsonStreamParserDelegate {
 public:
  JsonStreamParserAdapter();

  std::weak_ptr<JsonStreamParserAdapterDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<JsonStreamParserAdapterDelegate> delegate) { delegate_ = std::move(delegate); }
  unsigned long levelsToSkip() const { return levelsToSkip_; }
  void setLevelsToSkip(unsigned long levels) { levelsToSkip_ = levels; }
  /// Levels open.
  unsigned long depth() const { return depth_; }

  void parserFoundObjectStart(JsonStreamParser& parser) override;
  void parserFoundObjectKey(JsonStreamParser& parser, std::string_view key) override;
  void parserFoundObjectEnd(JsonStreamParser& parser) override;
  void parserFoundArrayStart(JsonStreamParser& parser) override;
  void parserFoundArrayEnd(JsonStreamParser& parser) override;
  void parserFoundBoolean(JsonStreamParser& parser, bool value) override;
  void parserFoundNull(JsonStreamParser& parser) override;
  void parserFoundNumber(JsonStreamParser& parser, const platform::Number& number) override;
  void parserFoundString(JsonStreamParser& parser, std::string_view string) override;

 private:
  // The parser runs the adapter's steps in line through these (in the .cpp).
  friend class JsonStreamParser;
  struct Events;

  enum Type : uint8_t { None = 0, ArrayType = 1, DictionaryType = 2 };

  // Delivers a value made from `v` where it belongs, built in place.
  template <class T>
  void parserFound(JsonStreamParser& parser, T&& v);
  void deliverToDelegate(JsonStreamParser& parser, platform::Value value);
  void pop();

  std::weak_ptr<JsonStreamParserAdapterDelegate> delegate_;
  unsigned long levelsToSkip_ = 0;
  unsigned long depth_ = 0;
  Type currentType_ = None;
  std::vector<Type> stack_;  // the containers being filled, innermost last
  // The elements of the open arrays in one run, innermost last. A closed
  // array takes the values after its start and leaves them nil, so the run
  // drops them without a destructor each, and the room is the next array's.
  class ItemRun {
   public:
    ItemRun() = default;
    ItemRun(const ItemRun&) = delete;
    ItemRun& operator=(const ItemRun&) = delete;
    ~ItemRun();

    size_t size() const { return size_; }
    /// A nil place at the end, to be filled.
    platform::Value& emplace() {
      if (size_ == capacity_) grow();
      return *new (items_ + size_++) platform::Value;
    }
    std::span<platform::Value> from(size_t start) { return {items_ + start, size_ - start}; }
    /// Drops the values from `start` on, which must all be nil.
    void dropNilFrom(size_t start) { size_ = start; }

   private:
    void grow();
    platform::Value* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };
  ItemRun items_;
  std::vector<size_t> arrayStarts_;  // where each open array's values start in the run
  // The open dictionaries, their entries in one run too.
  platform::NestedDictionaryBuilder dictionaries_;
  // The texts found, many to a block, the containers' room, many to a chunk,
  // and the keys, each distinct one kept once for the dictionaries to share.
  platform::TextArena texts_;
  platform::ContainerArena containers_;
  platform::KeyTable keys_;
};
