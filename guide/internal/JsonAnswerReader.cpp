#include "guide/internal/JsonAnswerReader.h"

namespace guide_detail {
namespace {

// Passes an adapter's deliveries on to a delegate that is not owned by a shared_ptr.
class DocumentForwarder final : public JsonStreamParserAdapterDelegate {
 public:
  explicit DocumentForwarder(JsonStreamParserAdapterDelegate& target) : target_(target) {}
  void parserFoundArray(JsonStreamParser& parser, platform::Array array) override {
    target_.parserFoundArray(parser, std::move(array));
  }
  void parserFoundObject(JsonStreamParser& parser, platform::Value object) override {
    target_.parserFoundObject(parser, std::move(object));
  }

 private:
  JsonStreamParserAdapterDelegate& target_;
};

class ElementForwarder final : public JsonStreamParserAdapterDelegate {
 public:
  explicit ElementForwarder(const std::function<void(const platform::Value&)>& found) : found_(found) {}
  void parserFoundArray(JsonStreamParser&, platform::Array array) override {
    found_(platform::Value(std::move(array)));
  }
  void parserFoundObject(JsonStreamParser&, platform::Value object) override { found_(object); }

 private:
  const std::function<void(const platform::Value&)>& found_;
};

}  // namespace

// Sends the parser's events to the documents' adapter, except the elements of
// the handed-over member, which go to an adapter of their own.
class JsonAnswerReader::Router final : public JsonStreamParserDelegate {
 public:
  /// Events seen so far.
  uint64_t events = 0;

  Router(JsonStreamParserAdapterDelegate& documents, std::optional<Elements> elements)
      : documentSink_(std::make_shared<DocumentForwarder>(documents)), elements_(std::move(elements)) {
    documents_.setDelegate(documentSink_);
    if (elements_ && elements_->events) {
      element_ = elements_->events;
    } else if (elements_) {
      elementSink_ = std::make_shared<ElementForwarder>(elements_->found);
      elementAdapter_.setDelegate(elementSink_);
    }
  }

  void parserFoundObjectStart(JsonStreamParser& p) override {
    ++events;
    if (enterElement()) return element_->parserFoundObjectStart(p);
    if (depth_++ == 0) topIsObject_ = true;
    documents_.parserFoundObjectStart(p);
  }
  void parserFoundArrayStart(JsonStreamParser& p) override {
    ++events;
    if (enterElement()) return element_->parserFoundArrayStart(p);
    if (depth_ == 0) topIsObject_ = false;
    if (elements_ && depth_ == 1 && topIsObject_ && key_ == elements_->member) {
      handingOver_ = true;
      if (elements_->started) elements_->started();
    }
    ++depth_;
    documents_.parserFoundArrayStart(p);
  }
  void parserFoundObjectEnd(JsonStreamParser& p) override {
    ++events;
    if (leaveElement()) return element_->parserFoundObjectEnd(p);
    --depth_;
    documents_.parserFoundObjectEnd(p);
  }
  void parserFoundArrayEnd(JsonStreamParser& p) override {
    ++events;
    if (leaveElement()) return element_->parserFoundArrayEnd(p);
    if (--depth_ == 1) handingOver_ = false;
    documents_.parserFoundArrayEnd(p);
  }
  void parserFoundObjectKey(JsonStreamParser& p, std::string_view key) override {
    ++events;
    if (inElement_) return element_->parserFoundObjectKey(p, key);
    if (depth_ == 1 && elements_) key_.assign(key);
    documents_.parserFoundObjectKey(p, key);
  }
  void parserFoundBoolean(JsonStreamParser& p, bool value) override {
    ++events;
    if (inElement_) return element_->parserFoundBoolean(p, value);
    if (!handingOver_) documents_.parserFoundBoolean(p, value);
  }
  void parserFoundNull(JsonStreamParser& p) override {
    ++events;
    if (inElement_) return element_->parserFoundNull(p);
    if (!handingOver_) documents_.parserFoundNull(p);
  }
  void parserFoundNumber(JsonStreamParser& p, const platform::Number& number) override {
    ++events;
    if (inElement_) return element_->parserFoundNumber(p, number);
    if (!handingOver_) documents_.parserFoundNumber(p, number);
  }
  void parserFoundString(JsonStreamParser& p, std::string_view string) override {
    ++events;
    if (inElement_) return element_->parserFoundString(p, string);
    if (!handingOver_) documents_.parserFoundString(p, string);
  }

 private:
  // A container starts: inside an element, or as an element of the member
  // being handed over (whose array is open at depth 2).
  bool enterElement() {
    if (!inElement_ && !(handingOver_ && depth_ == 2)) return false;
    inElement_ = true;
    ++depth_;
    return true;
  }
  // A container ends inside an element; the element is complete when the
  // depth is back at the member's array.
  bool leaveElement() {
    if (!inElement_) return false;
    if (--depth_ == 2) inElement_ = false;
    return true;
  }

  JsonStreamParserAdapter documents_;
  std::shared_ptr<DocumentForwarder> documentSink_;
  std::optional<Elements> elements_;
  JsonStreamParserAdapter elementAdapter_;
  std::shared_ptr<ElementForwarder> elementSink_;
  JsonStreamParserDelegate* element_ = &elementAdapter_;  // where the elements' events go
  unsigned long depth_ = 0;                               // containers open in the document
  bool topIsObject_ = false;
  bool handingOver_ = false;  // inside the member's array
  bool inElement_ = false;    // inside one of its elements
  std::string key_;           // the last key of the top-level object
};

JsonAnswerReader::JsonAnswerReader(JsonStreamParserAdapterDelegate& documents, std::optional<Elements> elements,
                                   size_t batch)
    : router_(std::make_shared<Router>(documents, std::move(elements))), firstBatch_(batch), batch_(batch) {
  parser_.setDelegate(router_);
  parser_.setSupportMultipleDocuments(true);
}

JsonAnswerReader::~JsonAnswerReader() = default;

void JsonAnswerReader::read(std::span<const uint8_t> bytes) {
  if (parser_.state().isError()) return;
  if (pending_.empty() && bytes.size() >= batch_) return parse(bytes);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (pending_.size() >= batch_) {
    parse(pending_);
    pending_.clear();
  }
}

void JsonAnswerReader::parse(std::span<const uint8_t> bytes) {
  const uint64_t before = router_->events;
  (void)parser_.parse(bytes);
  // While the answer moves on, batches keep their first size; while it does
  // not, each is twice the one before.
  batch_ = router_->events == before ? batch_ * 2 : firstBatch_;
}

std::optional<std::string> JsonAnswerReader::finish() {
  if (!pending_.empty() && !parser_.state().isError()) {
    parse(pending_);
    pending_.clear();
  }
  if (parser_.state().isError()) return parser_.error();
  // Between documents the parser waits in its start state, unless the answer
  // cut off a token there (a literal, a string): line feeds end that token or
  // make it an error, five of them even after the first letter of "false".
  if (parser_.parse(std::string_view("\n\n\n\n\n")) == JsonStreamParserError ||
      &parser_.state() != &JsonStreamParserStateStart::sharedInstance()) {
    return "Unexpected end of input";
  }
  return std::nullopt;
}

}  // namespace guide_detail
