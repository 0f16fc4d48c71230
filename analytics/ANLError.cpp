/*
 * Makes the library's errors: each public overload passes its arguments to make(), with null for
 * the parts it lacks, and make() assembles the user info and adds the domain.
 */
#include "analytics/ANLError.h"

#include <utility>

namespace {

// The description decides whether there is any user info: with nullopt, a given path or underlying
// error is dropped too. An empty string still counts as a description, because the test is for
// presence and not length.
platform::ErrorPtr make(int64_t code, std::optional<std::string> description, const ANLFailedFilePath* path,
                        const platform::ErrorPtr* underlying) {
  platform::DictionaryBuilder info;
  // Without a description the user info stays empty.
  if (description) {
    info.set(std::string(platform::Error::kLocalizedDescriptionKey), platform::Value(std::move(*description)));
    if (path) info.set(std::string(ANLError::kFilePathKey), platform::Value(path->path));
    // Two checks are needed: the pointer is null when the overload takes no underlying error, and
    // the ErrorPtr it points to may itself be empty.
    if (underlying && *underlying)
      info.set(std::string(platform::Error::kUnderlyingErrorKey), platform::Value(*underlying));
  }
  return platform::Error::make(std::string(ANLError::kDomain), static_cast<long>(code), info.build());
}

}  // namespace

platform::ErrorPtr ANLError::errorWithCode(int64_t code) { return make(code, std::nullopt, nullptr, nullptr); }

platform::ErrorPtr ANLError::errorWithCode(int64_t code, std::optional<std::string> description) {
  return make(code, std::move(description), nullptr, nullptr);
}

platform::ErrorPtr ANLError::errorWithCode(int64_t code, const ANLFailedFilePath& path,
                                           std::optional<std::string> description) {
  return make(code, std::move(description), &path, nullptr);
}

platform::ErrorPtr ANLError::errorWithCode(int64_t code, const platform::ErrorPtr& underlying,
                                           std::optional<std::string> description) {
  return make(code, std::move(description), nullptr, &underlying);
}
