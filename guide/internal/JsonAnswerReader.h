#pragma once
// Reads a JSON answer as its bytes arrive, with a stream parser and adapter
// made for that answer (several documents allowed): each finished top-level
// document goes to the documents' delegate.
//
// A client whose answers hold a long list can have the elements of one array
// member of the top-level object handed over one by one as each is complete
// (containers only; other elements are skipped). The document then holds that
// member as an empty array. Each element's tree is let go as soon as the client
// has read it, so a long answer is never held whole.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  };

  explicit JsonAnswerReader(JsonStreamParserAdapterDelegate& documents, std::optional<Elements> elements = {});
  ~JsonAnswerReader();
  JsonAnswerReader(const JsonAnswerReader&) = delete;
  JsonAnswerReader& operator=(const JsonAnswerReader&) = delete;

  /// Reads the next bytes; nothing more is read after an error.
  void read(std::span<const uint8_t> bytes);
  /// After the last bytes: nothing when the answer was well-formed; else the
  /// parser's message, or "Unexpected end of input" when it ended inside a document.
  std::optional<std::string> finish();

 private:
  class Router;
  JsonStreamParser parser_;
  std::shared_ptr<Router> router_;
};

}  // namespace guide_detail
