#pragma once
// A writer delegate that collects every byte written. The bytes are kept in
// runs of moderate size and put together once, when they are asked for, so a
// long text is neither copied nor moved to fresh memory again and again as it
// grows.

#include <cstdint>
#include <string>
#include <vector>

#include "json/JsonStreamWriter.h"

class JsonStreamWriterAccumulator : public JsonStreamWriterDelegate {
 public:
  JsonStreamWriterAccumulator();

  /// Every byte written so far, in one piece.
  const std::vector<uint8_t>& data();
  /// Hands the bytes over; the accumulator is empty afterwards.
  std::vector<uint8_t> takeData();
  std::string takeString();
  size_t size() const { return size_; }

  void writerAppendBytes(JsonStreamWriter& writer, const uint8_t* bytes, size_t length) override;

 private:
  template <class Out>
  Out assemble();

  std::vector<std::vector<uint8_t>> runs_;
  size_t size_ = 0;
};
