/*
 * Sends a dictionary or array through a fresh JsonStreamWriter whose delegate, an accumulator,
 * gathers the output. The public methods make the accumulator, call the private write and take the
 * result only on success. A failure leaves its reason in error_, which the next write clears.
 */
#include "json/JsonWriter.h"

#include <memory>

#include "json/JsonProxy.h"
#include "json/JsonStreamWriterAccumulator.h"
#include "platform/core/Object.h"

bool JsonWriter::write(const platform::Value& value, const std::shared_ptr<JsonStreamWriterAccumulator>& accumulator,
                       int proxies) {
  error_.clear();
  JsonStreamWriter writer;
  writer.setSortKeys(sortKeys_);
  writer.setMaxDepth(maxDepth_);
  writer.setSortKeysComparator(sortKeysComparator_);
  writer.setHumanReadable(humanReadable_);
  writer.setDelegate(accumulator);

  bool ok;
  if (auto d = value.asDictionary()) {
    ok = writer.writeObject(*d);
  } else if (auto a = value.asArray()) {
    ok = writer.writeArray(*a);
  } else if (auto proxy = dynamic_cast<const JsonProxy*>(value.asObject().get());
             proxy && proxies < JsonProxy::kMaxChain) {
    // A proxy may itself yield a proxy, so the count goes up with each step; at kMaxChain the
    // value falls to the error branch, which ends a chain that loops.
    return write(proxy->proxyForJson(), accumulator, proxies + 1);
  } else {
    error_ = "Not valid type for JSON";
    return false;
  }
  if (!ok) error_ = writer.error();
  return ok;
}

std::optional<platform::Data> JsonWriter::dataWithObject(const platform::Value& value) {
  auto accumulator = std::make_shared<JsonStreamWriterAccumulator>();
  if (!write(value, accumulator, 0)) return std::nullopt;
  return platform::Data(accumulator->takeData());
}

std::optional<std::string> JsonWriter::stringWithObject(const platform::Value& value) {
  auto accumulator = std::make_shared<JsonStreamWriterAccumulator>();
  if (!write(value, accumulator, 0)) return std::nullopt;
  return accumulator->takeString();
}

std::optional<std::string> JsonWriter::stringWithObject(const platform::Value& value, platform::ErrorPtr* error) {
  auto text = stringWithObject(value);
  // error_ was filled by the call above.
  if (!text && error) *error = platform::Error::make(std::string(kErrorDomain), 0, error_);
  return text;
}
