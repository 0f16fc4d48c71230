/*
 * Switches between two modes: bytes_ and length_ describe either the caller's chunk, read in place
 * while borrowed_ is set, or the copy held in data_. index_ counts from bytes_ in both modes.
 */
#include "json/JsonUTF8Stream.h"

#include <cstring>

JsonUTF8Stream::JsonUTF8Stream() { data_.reserve(4096); }

void JsonUTF8Stream::appendData(std::span<const uint8_t> data) {
  keepRemainder();
  if (index_ >= data_.size()) {
    data_.clear();
    index_ = 0;
    borrowed_ = true;
    bytes_ = data.data();
    length_ = data.size();
    return;
  }
  if (index_ > 0) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(std::min(index_, data_.size())));
    index_ = 0;
  }
  data_.insert(data_.end(), data.begin(), data.end());
  bytes_ = data_.data();
  length_ = data_.size();
}

void JsonUTF8Stream::keepRemainder() {
  if (!borrowed_) return;
  // skip can carry index_ past length_, so the clamp yields an empty copy instead of a reversed
  // range.
  data_.assign(bytes_ + std::min(index_, length_), bytes_ + length_);
  borrowed_ = false;
  index_ = 0;
  bytes_ = data_.data();
  length_ = data_.size();
}

bool JsonUTF8Stream::skipCharacters(const char* chars, size_t length) {
  if (!haveRemainingCharacters(length) || std::memcmp(bytes_ + index_, chars, length) != 0) return false;
  index_ += length;
  return true;
}
