#pragma once
// Small helpers shared by the crash-capture tests.

#include <cstdint>
#include <cstdio>
#include <string>

namespace crashtest {

/// Lower-case hexadecimal of bytes, as readelf and the object dumper print ids.
inline std::string hex(const uint8_t* bytes, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
  }
  return s;
}

/// What a symbol callback was given, and how often it was called.
struct Found {
  uint64_t address = 0;
  std::string name;
  int calls = 0;
};

/// A symbol callback that fills the Found its context points at.
inline void remember(uint64_t address, const char* name, void* context) {
  auto* f = static_cast<Found*>(context);
  f->address = address;
  f->name = name;
  ++f->calls;
}

/// The standard output of a shell command.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace crashtest
