/*
 * Parses a complete document by chaining a stream parser, an adapter and an accumulator, whose
 * value is the result. Both text and data end up in objectWithBytes. A failure returns nil and
 * leaves its reason in error_, which success does not clear, so it is meaningful only after a nil
 * result.
 */
#include "json/JsonParser.h"

#include <memory>

#include "json/JsonStreamParser.h"
#include "json/JsonStreamParserAccumulator.h"
#include "json/JsonStreamParserAdapter.h"

// The parser holds its delegate weakly, so these locals must own it throughout.
platform::Value JsonParser::objectWithBytes(std::string_view bytes) {
  auto accumulator = std::make_shared<JsonStreamParserAccumulator>();
  auto adapter = std::make_shared<JsonStreamParserAdapter>();
  adapter->setDelegate(accumulator);
  JsonStreamParser parser;
  parser.setMaxDepth(maxDepth_);
  parser.setDelegate(adapter);

  switch (parser.parse(bytes)) {
    case JsonStreamParserComplete: return accumulator->value();
    // No more data can follow here, so input such as "[1," is an error.
    case JsonStreamParserWaitingForData: error_ = "Unexpected end of input"; break;
    default: error_ = parser.error(); break;
  }
  return {};
}

platform::Value JsonParser::objectWithData(std::optional<platform::Data> data) {
  if (!data) {
    error_ = "Input was 'nil'";
    return {};
  }
  return objectWithBytes(data->view());
}

platform::Value JsonParser::objectWithString(std::optional<std::string_view> text) {
  if (!text) {
    error_ = "Input was 'nil'";
    return {};
  }
  return objectWithBytes(*text);
}

platform::Value JsonParser::objectWithString(std::optional<std::string_view> text, platform::ErrorPtr* error) {
  platform::Value value = objectWithString(text);
  if (value.isNil() && error) *error = platform::Error::make(std::string(kErrorDomain), 0, error_);
  return value;
}
