#pragma once
// An incremental JSON reader: bytes are handed over in chunks, and every
// event (container start and end, key, value) goes to the delegate as soon
// as its token is complete.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/JsonStreamParserState.h"
#include "json/JsonTokeniser.h"
#include "platform/core/Bytes.h"
#include "platform/core/Number.h"
#include "platform/core/Value.h"

class JsonStreamParser;
class JsonStreamParserAdapter;

/// Receives the parser's events. Texts are views valid for the call only.
class JsonStreamParserDelegate {
 public:
  virtual ~JsonStreamParserDelegate() = default;
  virtual void parserFoundObjectStart(JsonStreamParser& parser) = 0;
  virtual void parserFoundObjectKey(JsonStreamParser& parser, std::string_view key) = 0;
  virtual void parserFoundObjectEnd(JsonStreamParser& parser) = 0;
  virtual void parserFoundArrayStart(JsonStreamParser& parser) = 0;
  virtual void parserFoundArrayEnd(JsonStreamParser& parser) = 0;
  virtual void parserFoundBoolean(JsonStreamParser& parser, bool value) = 0;
  virtual void parserFoundNull(JsonStreamParser& parser) = 0;
  virtual void parserFoundNumber(JsonStreamParser& parser, const platform::Number& number) = 0;
  virtual void parserFoundString(JsonStreamParser& parser, std::string_view string) = 0;
};

class JsonStreamParser {
 public:
  JsonStreamParser();

  /// Appends the bytes and reads as far as they go: Complete when the
  /// (single) document is complete, WaitingForData when more bytes are
  /// needed, Error on error.
  JsonStreamParserStatus parse(std::span<const uint8_t> data);
  JsonStreamParserStatus parse(std::string_view data) { return parse(platform::bytesOf(data)); }
  JsonStreamParserStatus parse(const platform::Data& data) { return parse(data.span()); }

  bool supportMultipleDocuments() const { return supportMultipleDocuments_; }
  void setSupportMultipleDocuments(bool on) { supportMultipleDocuments_ = on; }
  unsigned long maxDepth() const { return maxDepth_; }
  void setMaxDepth(unsigned long depth);
  std::weak_ptr<JsonStreamParserDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<JsonStreamParserDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::string& error() const { return error_; }

  const JsonStreamParserState& state() const { return *state_; }
  void setState(const JsonStreamParserState& state) { state_ = &state; }
  const std::vector<const JsonStreamParserState*>& stateStack() const { return stateStack_; }

  /// The token kind's name in messages ("start of array", ...).
  static std::string_view tokenName(JsonToken token);

 private:
  // The token loop, written once for any receiver of the events (see
  // JsonStreamParserLoop.h): the delegate through its virtual calls, or the
  // adapter with its steps made in line.
  template <class Events>
  JsonStreamParserStatus readTokens(Events& events);
  template <class Events>
  int readOneToken(Events& events, JsonTokenValue& value);
  template <class Events>
  void tellNumber(Events& events, const JsonTokenValue& value);
  /// The loop for a delegate that is exactly the adapter (in JsonStreamParserAdapter.cpp).
  JsonStreamParserStatus readTokensInto(JsonStreamParserAdapter& adapter);
  void handleTokenNotExpectedHere(JsonToken token);
  void maxDepthError();
  void enterError(std::string message);

  bool supportMultipleDocuments_ = false;
  std::string error_;
  std::weak_ptr<JsonStreamParserDelegate> delegate_;
  unsigned long maxDepth_ = 32;
  const JsonStreamParserState* state_;
  std::vector<const JsonStreamParserState*> stateStack_;
  JsonTokeniser tokeniser_;
};

inline const JsonStreamParserState* JsonStreamParserState::stateAfter(const JsonStreamParser& parser,
                                                                      JsonToken token) const {
  switch (transition_) {
    case Transition::Always: return next_;
    case Transition::OnSeparator: return token == JsonTokenSeparator ? next_ : this;
    case Transition::FromStart: return startTransition(parser, token);
    case Transition::None: break;
  }
  return this;
}

inline void JsonStreamParserState::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken token) const {
  parser.setState(*stateAfter(parser, token));
}
