#pragma once
// gzip for request bodies, from memory or from a file. One object holds one
// deflate stream, fed chunk after chunk; the class operations make their own.
//
//   platform::ErrorPtr error;
//   platform::Data gzip = NRDataCompressor::compressData(body, &error);
//
// Every failure is an error of "NRHTTPRequestErrorDomain" with code 11.
// Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

class NRDataCompressor {
 public:
  /// A compressor with its stream set up (a set-up failure leaves streamReady() false).
  [[nodiscard]] static std::shared_ptr<NRDataCompressor> compressor();

  NRDataCompressor();
  ~NRDataCompressor();
  NRDataCompressor(const NRDataCompressor&) = delete;
  NRDataCompressor& operator=(const NRDataCompressor&) = delete;

  bool streamReady() const { return streamReady_; }
  /// Null on success (and when already ready).
  platform::ErrorPtr setupStream();
  /// Null on success (and when not ready).
  platform::ErrorPtr closeStream();

  /// The gzip bytes this call produces; with `shouldFinish` the stream's
  /// trailer too. Empty input gives empty data and no error; a failure gives
  /// empty data and the error.
  platform::Data compressBytes(const uint8_t* bytes, size_t length, platform::ErrorPtr* error, bool shouldFinish);

  /// The whole data as one gzip stream; empty data gives empty data and no error.
  static platform::Data compressData(const platform::Data& data, platform::ErrorPtr* error);
  /// Writes the gzip of the source file to the destination (created anew).
  /// A failure may leave a partly written destination.
  static bool compressDataFromFile(const std::string& sourcePath, const std::string& destinationPath,
                                   platform::ErrorPtr* error);
  /// "Compression of data failed with code %d".
  static platform::ErrorPtr deflateErrorWithCode(int code);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool streamReady_ = false;
};
