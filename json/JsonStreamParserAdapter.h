#pragma once
// The usual parser delegate: builds arrays and dictionaries from the parser's
// events and hands each finished top-level document (or each value found
// below `levelsToSkip` levels) to its own delegate.

#include <memory>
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
  enum Type : uint8_t { None = 0, ArrayType = 1, DictionaryType = 2 };
  // A container being filled. Its members wait on the shared stacks below and
  // are moved into an exactly sized container when it closes.
  struct Frame {
    Type type;
    size_t first;  // index of its first member in values_ or entries_
  };

  // Delivers a value made from `v` where it belongs, built in place.
  template <class T>
  void parserFound(JsonStreamParser& parser, T&& v);
  void deliverToDelegate(JsonStreamParser& parser, platform::Value value);
  void pop();

  std::weak_ptr<JsonStreamParserAdapterDelegate> delegate_;
  unsigned long levelsToSkip_ = 0;
  unsigned long depth_ = 0;
  Type currentType_ = None;
  std::vector<Frame> stack_;
  std::vector<std::string> keyStack_;
  std::vector<platform::Value> values_;               // array elements
  std::vector<platform::Dictionary::Entry> entries_;  // dictionary members
};
