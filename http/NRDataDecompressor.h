#pragma once
// Inflation of gzip or zlib data (the header is detected): piece by piece as
// a response arrives, all at once, or from a file into another file. One
// object holds one inflate stream.
//
//   platform::ErrorPtr error;
//   platform::Data body = NRDataDecompressor::uncompressData(gzip, &error);
//
// Input that simply ends early (a truncated body) gives what it holds without
// an error; corrupt input gives code 11 with zlib's code in the description.
// Output beyond the object's limit (maxOutputLength) fails the same way, so
// a small body that inflates without end cannot exhaust memory.
// Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

class NRDataDecompressor {
 public:
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  /// A decompressor with its stream set up (a set-up failure leaves streamReady() false).
  [[nodiscard]] static std::shared_ptr<NRDataDecompressor> decompressor();

  NRDataDecompressor();
  ~NRDataDecompressor();
  NRDataDecompressor(const NRDataDecompressor&) = delete;
  NRDataDecompressor& operator=(const NRDataDecompressor&) = delete;

  bool streamReady() const { return streamReady_; }
  platform::ErrorPtr setupStream();
  platform::ErrorPtr closeStream();

  /// The most bytes the stream may produce in all; more fails with code 11.
  void setMaxOutputLength(uint64_t length) { maxOutputLength_ = length; }
  uint64_t maxOutputLength() const { return maxOutputLength_; }
  /// Bytes produced so far.
  uint64_t totalOutputLength() const { return totalOut_; }

  /// The bytes this piece of input inflates to (empty input: empty data, no error).
  platform::Data uncompressBytes(const uint8_t* bytes, size_t length, platform::ErrorPtr* error);

  static platform::Data uncompressData(const platform::Data& data, platform::ErrorPtr* error,
                                       uint64_t maxOutputLength = kUnlimited);
  /// Writes the inflation of the source file to the destination (created anew).
  static bool uncompressDataFromFile(const std::string& sourcePath, const std::string& destinationPath,
                                     platform::ErrorPtr* error);
  /// "Decompression of data failed with code %d".
  static platform::ErrorPtr inflateErrorWithCode(int code);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool streamReady_ = false;
  uint64_t maxOutputLength_ = kUnlimited;
  uint64_t sizeHint_ = 0;  // the whole output's size as a gzip trailer gives it
  uint64_t totalOut_ = 0;
};
