/*
 * Bytes from the writer fill the last run up to its capacity, and a new run is opened only when
 * that one is full, so bytes already stored are not moved by an append. Reading or taking joins
 * the runs in order. At least one run is kept at all times, because the append starts from the
 * last one.
 */
#include "json/JsonStreamWriterAccumulator.h"

#include <algorithm>

namespace {
// Later runs stay below the size at which the allocator maps fresh pages.
constexpr size_t kRunSize = 64 * 1024;
}  // namespace

JsonStreamWriterAccumulator::JsonStreamWriterAccumulator() {
  runs_.emplace_back();
  runs_.back().reserve(8096);
}

void JsonStreamWriterAccumulator::writerAppendBytes(JsonStreamWriter&, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    std::vector<uint8_t>& run = runs_.back();
    size_t room = run.capacity() - run.size();
    if (room == 0) {
      runs_.emplace_back();
      // A length of 100 reserves 64 KiB, 100,000 reserves that many, and 1 MiB reserves 256 KiB
      // and loops for the rest.
      runs_.back().reserve(std::max(kRunSize, std::min(length, kRunSize * 4)));
      continue;
    }
    size_t n = std::min(room, length);
    run.insert(run.end(), bytes, bytes + n);
    bytes += n;
    length -= n;
    size_ += n;
  }
}

template <class Out>
Out JsonStreamWriterAccumulator::assemble() {
  Out out;
  out.reserve(size_);
  for (const auto& run : runs_) out.insert(out.end(), run.begin(), run.end());
  return out;
}

const std::vector<uint8_t>& JsonStreamWriterAccumulator::data() {
  // The joined run replaces the others, so asking again copies nothing. The reference holds until
  // the next append or take.
  if (runs_.size() > 1) {
    std::vector<uint8_t> whole = assemble<std::vector<uint8_t>>();
    runs_.clear();
    runs_.push_back(std::move(whole));
  }
  return runs_.front();
}

std::vector<uint8_t> JsonStreamWriterAccumulator::takeData() {
  // A single run is moved out uncopied.
  std::vector<uint8_t> out = runs_.size() == 1 ? std::move(runs_.front()) : assemble<std::vector<uint8_t>>();
  runs_.clear();
  runs_.emplace_back();
  size_ = 0;
  return out;
}

std::string JsonStreamWriterAccumulator::takeString() {
  std::string out = assemble<std::string>();
  runs_.clear();
  runs_.emplace_back();
  size_ = 0;
  return out;
}
