#include "http/NRDataDecompressor.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "http/internal/NRErrors.h"
#include "platform/core/Format.h"

using platform::Data;
using platform::ErrorPtr;

struct NRDataDecompressor::Stream {
  z_stream z{};
  bool ended = false;  // the compressed stream's end has come; later input is ignored
};

NRDataDecompressor::NRDataDecompressor() : stream_(std::make_unique<Stream>()) {}

NRDataDecompressor::~NRDataDecompressor() {
  if (streamReady_) closeStream();
}

std::shared_ptr<NRDataDecompressor> NRDataDecompressor::decompressor() {
  auto d = std::make_shared<NRDataDecompressor>();
  d->setupStream();
  return d;
}

ErrorPtr NRDataDecompressor::inflateErrorWithCode(int code) {
  return nr_internal::makeError(11, platform::format("Decompression of data failed with code %d", code));
}

ErrorPtr NRDataDecompressor::setupStream() {
  if (streamReady_) return nullptr;
  stream_->z = z_stream{};
  stream_->ended = false;
  totalOut_ = 0;
  // zlib or gzip header, detected (15 + 32).
  int status = inflateInit2(&stream_->z, 15 + 32);
  if (status != Z_OK) return inflateErrorWithCode(status);
  streamReady_ = true;
  return nullptr;
}

ErrorPtr NRDataDecompressor::closeStream() {
  if (!streamReady_) return nullptr;
  streamReady_ = false;
  int status = inflateEnd(&stream_->z);
  if (status != Z_OK) return inflateErrorWithCode(status);
  return nullptr;
}

Data NRDataDecompressor::uncompressBytes(const uint8_t* bytes, size_t length, ErrorPtr* error) {
  if (error) *error = nullptr;
  if (length == 0 || (streamReady_ && stream_->ended)) return Data();
  if (!streamReady_) {
    if (error) *error = inflateErrorWithCode(Z_STREAM_ERROR);
    return Data();
  }
  z_stream& z = stream_->z;
  // Room for the usual ratios at once; the buffer doubles when inflate fills it.
  size_t capacity = std::clamp<size_t>(length * 4, 4096, size_t(4) << 20);
  // The whole stream at once, with the size its trailer states: room for all
  // of it, within what inflation can make of this input (1032 to 1 at most).
  if (sizeHint_ > 0 && sizeHint_ / 1032 <= length)
    capacity = std::max<size_t>(capacity, static_cast<size_t>(sizeHint_) + 1);
  if (maxOutputLength_ - totalOut_ < capacity) capacity = static_cast<size_t>(maxOutputLength_ - totalOut_) + 1;
  std::vector<uint8_t> out(capacity);
  size_t produced = 0;
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(length);
  // Inflate while input remains or the buffer came back full: a full buffer
  // may hold back output even after the last input byte was taken.
  for (;;) {
    if (produced == out.size()) {
      if (totalOut_ + produced > maxOutputLength_) break;
      size_t grow = std::max<size_t>(out.size(), 4096);
      uint64_t room = maxOutputLength_ - totalOut_ - produced;
      if (room < grow) grow = static_cast<size_t>(room) + 1;  // one byte past the limit shows it is passed
      out.resize(out.size() + grow);
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT32_MAX));
    uInt before = z.avail_out;
    int status = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (status == Z_STREAM_END) {
      stream_->ended = true;
      break;
    }
    if (status == Z_BUF_ERROR) {
      if (z.avail_out == 0) continue;  // only room was missing
      break;                           // the input simply ended: wait for more
    }
    if (status != Z_OK) {
      if (error) *error = inflateErrorWithCode(status);
      return Data();
    }
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  if (totalOut_ + produced > maxOutputLength_) {
    if (error)
      *error = nr_internal::makeError(11, platform::format("Decompression of data failed with code %d", Z_MEM_ERROR),
                                      nullptr,
                                      platform::format("The data inflates to more than %llu bytes",
                                                       static_cast<unsigned long long>(maxOutputLength_)));
    return Data();
  }
  totalOut_ += produced;
  out.resize(produced);
  return Data(std::move(out));
}

Data NRDataDecompressor::uncompressData(const Data& data, ErrorPtr* error, uint64_t maxOutputLength) {
  if (error) *error = nullptr;
  if (data.empty()) return Data();
  NRDataDecompressor d;
  d.setMaxOutputLength(maxOutputLength);
  const uint8_t* p = data.bytes();
  if (data.size() >= 18 && p[0] == 0x1f && p[1] == 0x8b) {
    const uint8_t* t = p + data.size() - 4;
    d.sizeHint_ = uint64_t(t[0]) | uint64_t(t[1]) << 8 | uint64_t(t[2]) << 16 | uint64_t(t[3]) << 24;
  }
  if (ErrorPtr e = d.setupStream()) {
    if (error) *error = e;
    return Data();
  }
  ErrorPtr e;
  Data out = d.uncompressBytes(data.bytes(), data.size(), &e);
  if (!e) e = d.closeStream();
  if (e) {
    if (error) *error = e;
    return Data();
  }
  return out;
}

bool NRDataDecompressor::uncompressDataFromFile(const std::string& sourcePath, const std::string& destinationPath,
                                                ErrorPtr* error) {
  NRDataDecompressor d;
  if (ErrorPtr e = d.setupStream()) {
    if (error) *error = e;
    return false;
  }
  bool ok =
      nr_internal::codeFile("Decompression", sourcePath, destinationPath, error,
                            [&](const uint8_t* p, size_t n, bool, ErrorPtr* e) { return d.uncompressBytes(p, n, e); });
  ErrorPtr closing = d.closeStream();
  if (ok && closing) {
    if (error) *error = closing;
    return false;
  }
  return ok;
}
