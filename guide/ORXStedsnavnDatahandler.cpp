/*
 * Reads a place-name answer in a single parser run once it has loaded whole, and reports its hits.
 * The parser's events arrive through XMLForwarder and move a small state machine: elementLevel_
 * tells a hit from a field, hit_ collects the open hit, and buffer_ takes text while readingField_
 * is set. closeHit moves a hit into results_, which reach the delegate only if the whole parse
 * succeeded.
 */
#include "guide/ORXStedsnavnDatahandler.h"

#include <array>

#include "guide/Constants.h"
#include "platform/core/Log.h"

namespace {

// The fields of a hit that are read.
constexpr std::array<std::string_view, 8> kFields = {"stedsnavn",  "ssrId", "navnetype", "kommunenavn",
                                                     "fylkesnavn", "aust",  "nord",      "epsgKode"};

// The match is exact, case included: "nord" is a field, "Nord" is not.
bool isField(std::string_view name) {
  for (std::string_view f : kFields)
    if (f == name) return true;
  return false;
}

// Hands the reader's events to a handler that is not owned by a shared_ptr.
class XMLForwarder final : public platform::XMLParserDelegate {
 public:
  explicit XMLForwarder(platform::XMLParserDelegate& target) : target_(target) {}
  void parserDidStartDocument(platform::XMLParser& p) override { target_.parserDidStartDocument(p); }
  void parserDidEndDocument(platform::XMLParser& p) override { target_.parserDidEndDocument(p); }
  void parserDidStartElement(platform::XMLParser& p, const std::string& name, const std::string& uri,
                             const std::string& qualified, const platform::Dictionary& attributes) override {
    target_.parserDidStartElement(p, name, uri, qualified, attributes);
  }
  void parserDidEndElement(platform::XMLParser& p, const std::string& name, const std::string& uri,
                           const std::string& qualified) override {
    target_.parserDidEndElement(p, name, uri, qualified);
  }
  void parserFoundCharacters(platform::XMLParser& p, std::string_view characters) override {
    target_.parserFoundCharacters(p, characters);
  }
  void parserFoundCDATA(platform::XMLParser& p, const platform::Data& block) override {
    target_.parserFoundCDATA(p, block);
  }
  void parserParseErrorOccurred(platform::XMLParser& p, const platform::ErrorPtr& error) override {
    target_.parserParseErrorOccurred(p, error);
  }
  void parserValidationErrorOccurred(platform::XMLParser& p, const platform::ErrorPtr& error) override {
    target_.parserValidationErrorOccurred(p, error);
  }

 private:
  // Not owned: the handler must outlive the parse, which holds because parse() runs inside its own
  // didFinishLoading.
  platform::XMLParserDelegate& target_;
};

}  // namespace

ORXStedsnavnDatahandler::ORXStedsnavnDatahandler(platform::ClockPtr clock) : ORXDatahandler(std::move(clock)) {}

// Cancelled while this class is still whole, so that its didCancel and notifyCanceled can still be
// reached.
ORXStedsnavnDatahandler::~ORXStedsnavnDatahandler() { cancel(); }

void ORXStedsnavnDatahandler::fetchSuggestionsForString(std::string_view text) {
  if (!cancelBeforeFetch()) return;
  startRequest(Constants::stadnamnUrl(text, kMaximumCount), [](platform::URLRequest& request) {
    (void)request.setValue("application/xml; charset=utf-8", "Content-Type");
  });
}

// Leaves results_ alone, so the hits of the last answer stay readable after a cancel.
void ORXStedsnavnDatahandler::didCancel() { readingField_ = false; }

void ORXStedsnavnDatahandler::notifyCanceled() {
  if (auto d = delegate()) d->stedsnavnHandlerCanceled(*this);
}

void ORXStedsnavnDatahandler::notifyConnectionError(const platform::ErrorPtr& error) {
  if (auto d = delegate()) d->stedsnavnHandlerConnectionError(*this, error);
}

void ORXStedsnavnDatahandler::didFinishLoading() {
  // The request is over: let the connection and the body go before anyone
  // hears of the answer, so that a new request started from the delegate's
  // call stays untouched.
  platform::Data body = takeReceivedData();
  releaseConnection();
  results_.clear();
  results_.reserve(kMaximumCount);
  parser_ = std::make_unique<platform::XMLParser>(std::move(body));
  // This local pointer keeps the forwarder alive throughout parse(), whatever hold the parser
  // takes on its delegate.
  auto forwarder = std::make_shared<XMLForwarder>(*this);
  parser_->setDelegate(forwarder);
  const bool parsed = parser_->parse();
  // Has no effect if parserDidEndDocument already closed the last hit. If the parse broke off
  // earlier, it keeps a half-read hit from staying open.
  closeHit();
  readingField_ = false;
  texts_.reset();  // the answer's texts keep their block; the arena lets go of it

  auto d = delegate();
  if (!parsed) {
    results_.clear();  // what was read before the error is not delivered
    const platform::ErrorPtr error = parser_->parserError();
    // With no error object from the parser, the delegate gets an empty text.
    if (d) d->stedsnavnHandlerParserError(*this, error ? error->localizedDescription() : std::string());
    return;
  }
  // Counted before the delegate is called, since that call may change or destroy this handler;
  // afterwards only locals are used.
  const long count = static_cast<long>(results_.size());
  if (d) d->stedsnavnHandlerReceivedData(*this, results_);
  platform::log("found %ld results", count);
}

// A hit is closed by the start of the next one, the end of the document or the end of the parse,
// not by its own end tag. Calling this with no open hit is harmless.
void ORXStedsnavnDatahandler::closeHit() {
  if (!hit_) return;
  results_.push_back(hit_->build());
  hit_.reset();
}

void ORXStedsnavnDatahandler::parserDidStartDocument(platform::XMLParser&) {
  // An answer that broke off inside nested elements leaves the level above zero, which would shift
  // every level of the next one.
  elementLevel_ = 0;
  hit_.reset();
  readingField_ = false;
  results_.clear();
  results_.reserve(kMaximumCount);
  texts_.emplace();
}

void ORXStedsnavnDatahandler::parserDidEndDocument(platform::XMLParser&) { closeHit(); }

void ORXStedsnavnDatahandler::parserDidStartElement(platform::XMLParser&, const std::string& elementName,
                                                    const std::string&, const std::string&,
                                                    const platform::Dictionary&) {
  // Counted before the tests, so the root is 1. The level is what separates the two uses of
  // "stedsnavn": at 2 it opens a hit, at 3 it is a field of that hit.
  ++elementLevel_;
  // Any start tag ends the field being read. In <nord>65<x/>12</nord> the x clears the flag, "12"
  // is ignored, and the end of nord adds no entry.
  readingField_ = false;
  if (elementLevel_ == 2 && elementName == "stedsnavn") {
    closeHit();
    hit_.emplace();
  } else if (elementLevel_ == 3 && isField(elementName)) {
    readingField_ = true;
    buffer_.clear();  // keeps its room for the next field
  }
}

void ORXStedsnavnDatahandler::parserFoundCharacters(platform::XMLParser&, std::string_view characters) {
  // Appends because the parser may deliver one text in several pieces.
  if (readingField_) buffer_.append(characters);
}

void ORXStedsnavnDatahandler::parserDidEndElement(platform::XMLParser&, const std::string& elementName,
                                                  const std::string&, const std::string&) {
  // A field can be read with no hit open, as when it lies in a level-2 element of another name
  // before the first hit; its text is then dropped.
  if (readingField_ && hit_) {
    // Every hit has the same few keys: kept once for all of them; the texts
    // of one answer share the arena's blocks.
    platform::Value& value = hit_->emplace(keys_, elementName);
    // The arena exists once parserDidStartDocument has run; without it the value is made directly
    // from the buffer.
    value = texts_ ? texts_->make(buffer_) : platform::Value(buffer_);
  }
  readingField_ = false;
  // Undoes the step of the start tag, so the sibling fields of a hit are all met at level 3.
  --elementLevel_;
}

// Only logs: the delegate hears of a failed parse from didFinishLoading, and so just once.
void ORXStedsnavnDatahandler::parserParseErrorOccurred(platform::XMLParser&, const platform::ErrorPtr& error) {
  platform::log("XML parse error: %@", error);
}

void ORXStedsnavnDatahandler::parserValidationErrorOccurred(platform::XMLParser&, const platform::ErrorPtr& error) {
  platform::log("XML validation error: %@", error);
}
