#pragma once
// Compression of request bodies and their inflation, with zlib: gzip
// (RFC 1952), zlib streams (RFC 1950) and raw deflate (RFC 1951).
//
//   auto body = ANLCompressionUtil::gai_dataByGzippingData(payload);      // nothing on failure
//   auto back = ANLCompressionUtil::gai_dataByInflatingData(*body);
//
// Empty input, a null pointer and 4 GiB or more give nothing; so do a zlib
// failure, a truncated stream and bytes after the end of the stream. Failures
// go to the system log. Stateless; any thread.

#include <cstdint>
#include <optional>

#include "platform/core/Value.h"

/// Formats of gai_dataByCompressingBytes; any other value means the zlib stream.
enum ANLCompressionMode : int32_t {
  kANLCompressionZlib = 0,
  kANLCompressionGzip = 1,
  kANLCompressionRawDeflate = 2,
};

class ANLCompressionUtil {
 public:
  ANLCompressionUtil() = delete;

  /// zlib's default level.
  static constexpr int32_t kDefaultLevel = -1;

  /// Compresses in the mode's format at the level (-1 is zlib's default; any
  /// other level is held to 1 … 9).
  static std::optional<platform::Data> gai_dataByCompressingBytes(const void* bytes, uint64_t length, int32_t level,
                                                                  int32_t mode);

  static std::optional<platform::Data> gai_dataByGzippingBytes(const void* bytes, uint64_t length,
                                                               int32_t level = kDefaultLevel);
  static std::optional<platform::Data> gai_dataByGzippingData(const platform::Data& data,
                                                              int32_t level = kDefaultLevel);
  /// The zlib stream format.
  static std::optional<platform::Data> gai_dataByDeflatingBytes(const void* bytes, uint64_t length,
                                                                int32_t level = kDefaultLevel);
  static std::optional<platform::Data> gai_dataByDeflatingData(const platform::Data& data,
                                                               int32_t level = kDefaultLevel);
  static std::optional<platform::Data> gai_dataByRawDeflatingBytes(const void* bytes, uint64_t length,
                                                                   int32_t level = kDefaultLevel);
  static std::optional<platform::Data> gai_dataByRawDeflatingData(const platform::Data& data,
                                                                  int32_t level = kDefaultLevel);

  /// Inflates a zlib or gzip stream (told apart by its header), or raw
  /// deflate when `isRawData`.
  static std::optional<platform::Data> gai_dataByInflatingBytes(const void* bytes, uint64_t length,
                                                                bool isRawData = false);
  static std::optional<platform::Data> gai_dataByInflatingData(const platform::Data& data);
  static std::optional<platform::Data> gai_dataByRawInflatingBytes(const void* bytes, uint64_t length);
  static std::optional<platform::Data> gai_dataByRawInflatingData(const platform::Data& data);
};
