#pragma once
// Internal to platform/system: reading the kernel's small text files under
// /proc and /sys with nothing but open, read and close into the caller's
// buffer, so crash-time code can use them too.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::detail {

/// Reads up to `capacity - 1` bytes of the file into `buffer` and ends them
/// with a NUL. The bytes read, or -1 (errno kept) when the file cannot be read.
inline ssize_t readProcFile(const char* path, char* buffer, size_t capacity) {
  if (capacity == 0) return -1;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  size_t total = 0;
  while (total + 1 < capacity) {
    ssize_t n = ::read(fd, buffer + total, capacity - 1 - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer[total] = '\0';
  return static_cast<ssize_t>(total);
}

/// The unsigned decimal at the start of `text` (after blanks), or nothing.
inline std::optional<uint64_t> parseUnsigned(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

/// The number after the line that begins with `key` ("MemTotal:", "TracerPid:")
/// in a "key value" table such as /proc/meminfo or /proc/<pid>/status.
inline std::optional<uint64_t> tableValue(std::string_view table, std::string_view key) {
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(at, end - at);
    if (line.substr(0, key.size()) == key) return parseUnsigned(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace platform::detail
