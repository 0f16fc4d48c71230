/*
 * Writes a value with a JsonWriter left at its defaults and logs the writer's error on failure.
 */
#include "json/JsonWriting.h"

#include "json/JsonWriter.h"
#include "platform/core/Log.h"

std::optional<std::string> JSONRepresentation(const platform::Value& value) {
  JsonWriter writer;
  auto text = writer.stringWithObject(value);
  if (!text) platform::log("-JSONRepresentation failed. Error is: %@", writer.error());
  return text;
}
