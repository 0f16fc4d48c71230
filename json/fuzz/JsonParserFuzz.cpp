// libFuzzer target for the stream parser, its adapter and the writer; see the
// README (Fuzzing) for building and running it (json_fuzz, json_fuzz_run).
//
// Each input is parsed whole and again in two chunks split at a point taken
// from its first byte, the second time also through a delegate that passes
// the events on; all must agree. Whatever parses has its texts read
// both ways, is written and parsed back, and must come back equal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/JsonParser.h"
#include "json/JsonWriter.h"
#include "json/tests/JsonTestSupport.h"

namespace {

struct Result {
  JsonStreamParserStatus status;
  std::vector<platform::Value> documents;
  std::string error;
};

Result parseInChunks(std::string_view text, size_t split, bool multiple, bool forwarded = false) {
  StreamRig rig(multiple);
  auto forwarder = std::make_shared<Forwarder>(*rig.adapter);
  if (forwarded) rig.parser.setDelegate(forwarder);
  JsonStreamParserStatus status = rig.parser.parse(text.substr(0, split));
  if (status != JsonStreamParserError && split < text.size()) status = rig.parser.parse(text.substr(split));
  return {status, std::move(rig.collector->documents), rig.parser.error()};
}

// Every text reads the same as a view and as a string, asked for on every
// other one so blocks go with and without strings made of their texts.
bool textsReadAlike(const platform::Value& value, size_t& seen) {
  if (value.isString()) {
    if (seen++ % 2 != 0) return true;
    const std::string* text = value.asString();
    return text && *text == value.stringView() && value.asString() == text;
  }
  if (auto a = value.asArray())
    return std::all_of(a->begin(), a->end(), [&seen](const platform::Value& v) { return textsReadAlike(v, seen); });
  if (auto d = value.asDictionary())
    return std::all_of(d->begin(), d->end(), [&seen](const auto& entry) { return textsReadAlike(entry.second, seen); });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool multiple = data[0] & 1;
  size_t split = size > 1 ? data[0] % size : 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  split = std::min(split, text.size());

  Result whole = parseInChunks(text, text.size(), multiple);
  Result chunked = parseInChunks(text, split, multiple);
  if (whole.status != chunked.status || whole.documents != chunked.documents || whole.error != chunked.error) abort();
  Result forwarded = parseInChunks(text, split, multiple, true);
  if (whole.status != forwarded.status || whole.documents != forwarded.documents || whole.error != forwarded.error)
    abort();

  JsonParser parser;
  platform::Value value = parser.objectWithString(text);
  if (value.isNil()) return 0;
  size_t seen = 0;
  if (!textsReadAlike(value, seen)) abort();
  JsonWriter writer;
  auto written = writer.stringWithObject(value);
  if (!written) abort();
  JsonParser again;
  platform::Value back = again.objectWithString(*written);
  if (!(back == value)) abort();
  return 0;
}
