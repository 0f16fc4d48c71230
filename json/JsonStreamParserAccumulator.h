/*
 * Both callbacks move what the adapter hands over into one value, so whatever arrives last, array
 * or not, replaces what was there before.
 */
#pragma once
// An adapter delegate that keeps the last document found.

#include "json/JsonStreamParserAdapter.h"

class JsonStreamParserAccumulator : public JsonStreamParserAdapterDelegate {
 public:
  const platform::Value& value() const { return value_; }
  void setValue(platform::Value value) { value_ = std::move(value); }

  void parserFoundArray(JsonStreamParser&, platform::Array array) override { value_ = std::move(array); }
  void parserFoundObject(JsonStreamParser&, platform::Value object) override { value_ = std::move(object); }

 private:
  platform::Value value_;
};
