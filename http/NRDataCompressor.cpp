/*
 * Compresses bytes to gzip with zlib, chunk by chunk through one open stream, or whole from memory
 * or from file to file. The stream has to be set up before bytes go in, and its state carries over
 * from one chunk to the next. Passing shouldFinish with the last chunk makes zlib write the
 * trailer. The whole-input calls run this sequence on a local compressor.
 */
#include "http/NRDataCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "http/internal/NRErrors.h"
#include "platform/core/Format.h"

using platform::Data;
using platform::ErrorPtr;

struct NRDataCompressor::Stream {
  z_stream z{};
};

NRDataCompressor::NRDataCompressor() : stream_(std::make_unique<Stream>()) {}

NRDataCompressor::~NRDataCompressor() {
  if (streamReady_) closeStream();
}

std::shared_ptr<NRDataCompressor> NRDataCompressor::compressor() {
  auto c = std::make_shared<NRDataCompressor>();
  c->setupStream();  // a failure leaves it not ready
  return c;
}

ErrorPtr NRDataCompressor::deflateErrorWithCode(int code) {
  return nr_internal::makeError(11, platform::format("Compression of data failed with code %d", code));
}

ErrorPtr NRDataCompressor::setupStream() {
  if (streamReady_) return nullptr;
  stream_->z = z_stream{};
  // gzip header and trailer (15 + 16), default level, memory level 8.
  int status = deflateInit2_(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY, "1.2.8",
                             static_cast<int>(sizeof(z_stream)));
  if (status != Z_OK) return deflateErrorWithCode(status);
  streamReady_ = true;
  return nullptr;
}

ErrorPtr NRDataCompressor::closeStream() {
  if (!streamReady_) return nullptr;
  // Cleared before deflateEnd, so a second close, or the destructor after a close, does nothing.
  streamReady_ = false;
  int status = deflateEnd(&stream_->z);
  // A stream ended before its trailer answers Z_DATA_ERROR: nothing is lost by closing it.
  if (status != Z_OK && status != Z_DATA_ERROR) return deflateErrorWithCode(status);
  return nullptr;
}

Data NRDataCompressor::compressBytes(const uint8_t* bytes, size_t length, ErrorPtr* error, bool shouldFinish) {
  if (error) *error = nullptr;
  if (length == 0) return Data();
  if (!streamReady_) {
    if (error) *error = deflateErrorWithCode(Z_STREAM_ERROR);
    return Data();
  }
  z_stream& z = stream_->z;
  // The first buffer size and the least growth: 100000 bytes of input give 50000, 1000 bytes give
  // 4096.
  const size_t step = std::max<size_t>(length / 2, 4096);
  std::vector<uint8_t> out(step);
  size_t produced = 0;
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(length);
  for (;;) {
    if (produced == out.size()) out.resize(out.size() + std::max(step, out.size() / 2));
    // Recomputed each round because resize may move the buffer; writing resumes after the bytes
    // already produced.
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    int status = deflate(&z, shouldFinish ? Z_FINISH : Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (status == Z_STREAM_END) break;
    if (status == Z_OK || status == Z_BUF_ERROR) {
      if (z.avail_out == 0) continue;  // the buffer was filled: there may be more
      // Input used up with room left ends an unfinished chunk; zlib may still hold output back for
      // a later call. Z_BUF_ERROR is harmless here: it comes when the previous round filled the
      // buffer exactly and nothing remained.
      if (!shouldFinish && z.avail_in == 0) break;
      if (status == Z_OK) continue;
    }
    if (error) *error = deflateErrorWithCode(status);
    return Data();
  }
  out.resize(produced);
  return Data(std::move(out));
}

Data NRDataCompressor::compressData(const Data& data, ErrorPtr* error) {
  if (error) *error = nullptr;
  if (data.empty()) return Data();
  NRDataCompressor c;
  if (ErrorPtr e = c.setupStream()) {
    if (error) *error = e;
    return Data();
  }
  ErrorPtr e;
  Data out = c.compressBytes(data.bytes(), data.size(), &e, true);
  // After a failure the close is skipped, and the destructor ends the stream.
  if (!e) e = c.closeStream();
  if (e) {
    if (error) *error = e;
    return Data();
  }
  return out;
}

bool NRDataCompressor::compressDataFromFile(const std::string& sourcePath, const std::string& destinationPath,
                                            ErrorPtr* error) {
  NRDataCompressor c;
  if (ErrorPtr e = c.setupStream()) {
    if (error) *error = e;
    return false;
  }
  bool ok = nr_internal::codeFile(
      "Compression", sourcePath, destinationPath, error,
      [&](const uint8_t* p, size_t n, bool last, ErrorPtr* e) { return c.compressBytes(p, n, e, last); });
  // Closes after a failure too, but a closing error is reported only when the coding succeeded, so
  // it can't replace the earlier one.
  ErrorPtr closing = c.closeStream();
  if (ok && closing) {
    if (error) *error = closing;
    return false;
  }
  return ok;
}
