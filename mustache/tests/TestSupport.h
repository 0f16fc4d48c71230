/*
 * Compiles and renders a template in one call, turning failures at either step into text that a
 * test can compare.
 */
#pragma once
// Helpers for the template engine's tests.

#include <map>
#include <memory>
#include <string>

#include "mustache/MustacheTemplate.h"
#include "mustache/MustacheTemplateRepository.h"
#include "platform/core/Value.h"

namespace mustache_test {

/// The rendering, or "error: <description>".
inline std::string render(const std::string& text, const platform::Value& data,
                          std::map<std::string, std::string> partials = {}) {
  // A new repository for each call, so no compiled partial carries over to the next.
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary(std::move(partials));
  platform::ErrorPtr error;
  auto t = repository->templateFromString(text, &error);
  if (!t) return "error: " + error->localizedDescription();
  auto out = t->renderObject(data, &error);
  // Guards against a failed rendering that left no error object.
  if (!out) return "error: " + (error ? error->localizedDescription() : std::string("(no error)"));
  return *out;
}

}  // namespace mustache_test
