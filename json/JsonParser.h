#pragma once
// Reads one whole JSON document in one call.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

class JsonParser {
 public:
  static constexpr std::string_view kErrorDomain = "org.quorvale.JsonParser.ErrorDomain";

  JsonParser() = default;

  /// The document, or nil with `error` set. No data at all (nullopt) is an error too.
  platform::Value objectWithData(std::optional<platform::Data> data);
  platform::Value objectWithString(std::optional<std::string_view> text);
  /// As above; on failure `error` (when given) receives the failure as an error object.
  [[nodiscard]] platform::Value objectWithString(std::optional<std::string_view> text, platform::ErrorPtr* error);

  unsigned long maxDepth() const { return maxDepth_; }
  void setMaxDepth(unsigned long depth) { maxDepth_ = depth; }
  const std::string& error() const { return error_; }

 private:
  platform::Value objectWithBytes(std::string_view bytes);

  unsigned long maxDepth_ = 32;
  std::string error_;
};
