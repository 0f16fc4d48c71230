#pragma once
// Writes one dictionary or array (or an object offering a JSON proxy) as
// JSON text in one call.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/JsonStreamWriter.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"

class JsonStreamWriterAccumulator;

class JsonWriter {
 public:
  static constexpr std::string_view kErrorDomain = "org.quorvale.JsonWriter.ErrorDomain";

  JsonWriter() = default;

  /// The UTF-8 text, or nothing with `error` set.
  std::optional<platform::Data> dataWithObject(const platform::Value& value);
  std::optional<std::string> stringWithObject(const platform::Value& value);
  /// As above; on failure `error` (when given) receives the failure as an error object.
  [[nodiscard]] std::optional<std::string> stringWithObject(const platform::Value& value, platform::ErrorPtr* error);

  bool sortKeys() const { return sortKeys_; }
  void setSortKeys(bool on) { sortKeys_ = on; }
  bool humanReadable() const { return humanReadable_; }
  void setHumanReadable(bool on) { humanReadable_ = on; }
  unsigned long maxDepth() const { return maxDepth_; }
  void setMaxDepth(unsigned long depth) { maxDepth_ = depth; }
  const JsonStreamWriter::Comparator& sortKeysComparator() const { return sortKeysComparator_; }
  void setSortKeysComparator(JsonStreamWriter::Comparator comparator) { sortKeysComparator_ = std::move(comparator); }
  const std::string& error() const { return error_; }

 private:
  bool write(const platform::Value& value, const std::shared_ptr<JsonStreamWriterAccumulator>& accumulator,
             int proxies);

  bool sortKeys_ = false;
  bool humanReadable_ = false;
  unsigned long maxDepth_ = 32;
  JsonStreamWriter::Comparator sortKeysComparator_;
  std::string error_;
};
