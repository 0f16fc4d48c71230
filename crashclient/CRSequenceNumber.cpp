/*
 * Restores a counter from its file at construction and writes it back after each increment, with
 * mutex_ guarding the number.
 */
#include "crashclient/CRSequenceNumber.h"

#include <charconv>

#include "platform/files/FileManager.h"

CRSequenceNumber::CRSequenceNumber(const CRDirectoryTree& tree, std::string_view relativePath)
    : path_(tree.absolutePath(relativePath)) {
  if (std::optional<platform::Data> data = platform::FileManager::contentsOfFile(path_)) {
    std::string_view text = data->view();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    int32_t value = 0;
    // Reads the leading digits, so "42\n" gives 42. Text without a number, or one too large for
    // int32_t, leaves 0.
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc()) value_ = value;
  } else {
    (void)save();
  }
}

int32_t CRSequenceNumber::incrementValue() {
  std::lock_guard lock(mutex_);
  // After INT32_MAX the count restarts at 1, avoiding signed overflow. The file is written under
  // the lock, so concurrent increments reach it in counting order.
  value_ = value_ == INT32_MAX ? 1 : value_ + 1;
  (void)platform::FileManager::writeFile(path_, std::string_view(std::to_string(value_)), true);
  return value_;
}

int32_t CRSequenceNumber::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool CRSequenceNumber::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = std::to_string(value_);
  }
  return platform::FileManager::writeFile(path_, std::string_view(text), true);
}
