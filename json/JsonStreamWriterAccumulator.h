#pragma once
// A writer delegate that collects every byte written.

#include <cstdint>
#include <vector>

#include "json/JsonStreamWriter.h"

class JsonStreamWriterAccumulator : public JsonStreamWriterDelegate {
 public:
  JsonStreamWriterAccumulator() { data_.reserve(8096); }

  std::vector<uint8_t>& data() { return data_; }
  const std::vector<uint8_t>& data() const { return data_; }

  void writerAppendBytes(JsonStreamWriter&, const uint8_t* bytes, size_t length) override {
    data_.insert(data_.end(), bytes, bytes + length);
  }

 private:
  std::vector<uint8_t> data_;
};
