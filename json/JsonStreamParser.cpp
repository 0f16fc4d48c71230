/*
 * Turns chunks of JSON into events for a delegate. The state, the stack of states and the
 * tokeniser's unread remainder outlast each call to parse, so a document may arrive in pieces. The
 * token loop drives either the adapter directly or, through DelegateEvents, a delegate's virtual
 * calls. Entering the error state is final: later calls return at once.
 */
#include "json/JsonStreamParser.h"

#include <typeinfo>

#include "json/JsonStreamParserAdapter.h"
#include "json/JsonStreamParserLoop.h"
#include "json/JsonStreamParserState.h"
#include "platform/core/Format.h"

namespace {

// The events as the delegate's virtual calls.
struct DelegateEvents {
  // May be null, in which case the input is still parsed and checked but nobody is told. It is
  // borrowed; parse keeps the owner for the duration.
  JsonStreamParserDelegate* delegate;

  void objectStart(JsonStreamParser& p) {
    if (delegate) delegate->parserFoundObjectStart(p);
  }
  void objectKey(JsonStreamParser& p, std::string_view key) {
    if (delegate) delegate->parserFoundObjectKey(p, key);
  }
  void objectEnd(JsonStreamParser& p) {
    if (delegate) delegate->parserFoundObjectEnd(p);
  }
  void arrayStart(JsonStreamParser& p) {
    if (delegate) delegate->parserFoundArrayStart(p);
  }
  void arrayEnd(JsonStreamParser& p) {
    if (delegate) delegate->parserFoundArrayEnd(p);
  }
  void boolean(JsonStreamParser& p, bool value) {
    if (delegate) delegate->parserFoundBoolean(p, value);
  }
  void null(JsonStreamParser& p) {
    if (delegate) delegate->parserFoundNull(p);
  }
  void number(JsonStreamParser& p, const platform::Number& number) {
    if (delegate) delegate->parserFoundNumber(p, number);
  }
  // Wraps other number types for the virtual call, which takes a platform::Number; an argument
  // that already is one picks the plain overload above.
  template <class N>
  void number(JsonStreamParser& p, const N& number) {
    if (delegate) delegate->parserFoundNumber(p, platform::Number(number));
  }
  void string(JsonStreamParser& p, std::string_view text) {
    if (delegate) delegate->parserFoundString(p, text);
  }
};

}  // namespace

JsonStreamParser::JsonStreamParser() : state_(&JsonStreamParserStateStart::sharedInstance()) {
  stateStack_.reserve(maxDepth_);
}

void JsonStreamParser::setMaxDepth(unsigned long depth) {
  maxDepth_ = depth;
  // Caps the room set aside in advance, not the limit: a depth of 1000000 reserves 1024 entries,
  // and the stack grows if input really nests deeper.
  stateStack_.reserve(std::min<unsigned long>(depth, 1024));
}

std::string_view JsonStreamParser::tokenName(JsonToken token) {
  switch (token) {
    case JsonTokenArrayStart: return "start of array";
    case JsonTokenArrayEnd: return "end of array";
    case JsonTokenObjectStart: return "start of object";
    case JsonTokenObjectEnd: return "end of object";
    case JsonTokenSeparator: return "value separator";
    case JsonTokenKeyValueSeparator: return "key-value separator";
    case JsonTokenNumber: return "number";
    case JsonTokenString: return "string";
    case JsonTokenTrue:
    case JsonTokenFalse: return "boolean";
    case JsonTokenNull: return "null";
    default: return "<aaiiie!>";
  }
}

void JsonStreamParser::enterError(std::string message) {
  error_ = std::move(message);
  state_ = &JsonStreamParserStateError::sharedInstance();
}

void JsonStreamParser::maxDepthError() {
  enterError(platform::format("Input depth exceeds max depth of %lu", maxDepth_));
}

void JsonStreamParser::handleTokenNotExpectedHere(JsonToken token) {
  // The message is built before enterError replaces the state, so it names the state that refused
  // the token.
  enterError(platform::format("Token '%@' not expected %@", tokenName(token), state_->name()));
}

JsonStreamParserStatus JsonStreamParser::parse(std::span<const uint8_t> data) {
  // Once failed, always failed; the bytes are not kept.
  if (state_->isError()) return JsonStreamParserError;
  tokeniser_.appendData(data);
  // The chunk is read in place; what is left of it is copied on the way out,
  // also when a delegate throws.
  struct KeepRemainder {
    JsonTokeniser& tokeniser;
    // Because the remainder is copied here, the caller's bytes need to live only until parse
    // returns.
    ~KeepRemainder() { tokeniser.keepRemainder(); }
  } keep{tokeniser_};
  // The delegate is held for the length of the call.
  std::shared_ptr<JsonStreamParserDelegate> held = delegate_.lock();
  // The adapter itself (not a kind of it, which may do more) is told without virtual calls.
  if (JsonStreamParserDelegate* delegate = held.get(); delegate && typeid(*delegate) == typeid(JsonStreamParserAdapter))
    return readTokensInto(static_cast<JsonStreamParserAdapter&>(*delegate));
  // An expired or unset delegate arrives here as null, which the events accept.
  DelegateEvents events{held.get()};
  return readTokens(events);
}
