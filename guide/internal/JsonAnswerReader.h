#pragma once
// Reads a JSON answer as its bytes arrive, with a stream parser and adapter
// made for that answer (several documents allowed): each finished top-level
// document goes to the documents' delegate.
//
// A client whose answers hold a long list can have the elements of one array
// member of the top-level object handed over one by one as each is complete
// (containers only; other elements are skipped). The document then holds that
// member as an empty array. Each element's tree is let go as soon as the client
// has read it, so a long answer is never held whole. A client may instead
// take the elements' parser events and read each element as it goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/JsonStreamParser.h"
#include "json/JsonStreamParserAdapter.h"
#include "platform/core/Value.h"

namespace guide_detail {

class JsonAnswerReader {
 public:
  struct Elements {
    std::string member;                                 // the top-level object's member to hand over
    std::function<void()> started;                      // its array begins (again, for a repeated member)
    std::function<void(const platform::Value&)> found;  // one complete element
    // When set, the elements' parser events go here as they come instead of
    // being built into values (`found` is then not called): from the start of
    // each element to its end, one element after another.
    JsonStreamParserDelegate* events = nullptr;
  };

  /// Bytes are read in batches of at least `batch` bytes.
  explicit JsonAnswerReader(JsonStreamParserAdapterDelegate& documents, std::optional<Elements> elements = {},
                            size_t batch = 16 << 10);
  ~JsonAnswerReader();
  JsonAnswerReader(const JsonAnswerReader&) = delete;
  JsonAnswerReader& operator=(const JsonAnswerReader&) = delete;

  /// Reads the next bytes; nothing more is read after an error. Bytes that
  /// end nothing new (inside a long text) are gathered and read in ever
  /// larger batches, so that the parser, which reads an unfinished token
  /// again from its start, goes over a long token a few times only.
  void read(std::span<const uint8_t> bytes);
  /// After the last bytes: nothing when the answer was well-formed; else the
  /// parser's message, or "Unexpected end of input" when it ended inside a document.
  std::optional<std::string> finish();

 private:
  class Router;
  void parse(std::span<const uint8_t> bytes);

  JsonStreamParser parser_;
  std::shared_ptr<Router> router_;
  std::vector<uint8_t> pending_;  // bytes gathered for the next batch
  const size_t firstBatch_;
  size_t batch_;  // the size the next batch waits for
};

}  // namespace guide_detail
