#include "json/JsonWriter.h"

#include <memory>

#include "json/JsonProxy.h"
#include "json/JsonStreamWriterAccumulator.h"
#include "platform/core/Object.h"

namespace {
constexpr int kMaxProxyChain = 32;
}

std::optional<std::vector<uint8_t>> JsonWriter::bytesWithObject(const platform::Value& value, int proxies) {
  error_.clear();
  auto accumulator = std::make_shared<JsonStreamWriterAccumulator>();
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
  } else if (auto proxy = dynamic_cast<const JsonProxy*>(value.asObject().get()); proxy && proxies < kMaxProxyChain) {
    return bytesWithObject(proxy->proxyForJson(), proxies + 1);
  } else {
    error_ = "Not valid type for JSON";
    return std::nullopt;
  }
  if (!ok) {
    error_ = writer.error();
    return std::nullopt;
  }
  return std::move(accumulator->data());
}

std::optional<platform::Data> JsonWriter::dataWithObject(const platform::Value& value) {
  auto bytes = bytesWithObject(value, 0);
  if (!bytes) return std::nullopt;
  return platform::Data(std::move(*bytes));
}

std::optional<std::string> JsonWriter::stringWithObject(const platform::Value& value) {
  auto bytes = bytesWithObject(value, 0);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> JsonWriter::stringWithObject(const platform::Value& value, platform::ErrorPtr* error) {
  auto text = stringWithObject(value);
  if (!text && error) *error = platform::Error::make(std::string(kErrorDomain), 0, error_);
  return text;
}
