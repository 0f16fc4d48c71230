/*
 * Saves each variable's old value before changing it and puts the saved values back on
 * destruction.
 */
#include "testsupport/Environment.h"

#include <stdlib.h>

namespace testsupport {

void ScopedEnvironment::set(const char* name, const char* value) {
  const char* old = ::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // Newest first, so a variable set twice ends with its value from before the first call.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace testsupport
