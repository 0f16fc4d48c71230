/*
 * Fills a format from an array by counting the arguments the format takes, then wrapping just that
 * many elements for vformat.
 */
#include "guide/ArrayFormat.h"

#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Log.h"

std::optional<std::string> stringWithFormat(std::string_view format, const platform::Array& arguments) {
  const size_t wanted = platform::formatArgumentCount(format);
  // An empty array still passes when the format takes no arguments.
  if (wanted > arguments.size()) {
    platform::log("stringWithFormat:array: the format \"%@\" takes %lu arguments, the array holds %lu", format, wanted,
                  arguments.size());
    return std::nullopt;
  }
  std::vector<platform::FormatArg> args;
  args.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) args.emplace_back(arguments[i]);
  return platform::vformat(format, args);
}
