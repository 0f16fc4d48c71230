/*
 * Each call uses a fresh parser with the default depth limit, so no error or setting carries over,
 * and the failure text is read before the parser goes.
 */
#include "json/JsonParsing.h"

#include "json/JsonParser.h"
#include "platform/core/Log.h"

platform::Value JSONValue(std::string_view text) {
  JsonParser parser;
  platform::Value value = parser.objectWithString(text);
  if (value.isNil()) platform::log("-JSONValue failed. Error is: %@", parser.error());
  return value;
}

platform::Value JSONValue(const platform::Data& data) {
  JsonParser parser;
  platform::Value value = parser.objectWithData(data);
  if (value.isNil()) platform::log("-JSONValue failed. Error is: %@", parser.error());
  return value;
}
