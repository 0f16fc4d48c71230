#pragma once
// The parser's token loop, for any receiver of its events. A receiver gives
// the nine events as plain member functions (objectStart, objectKey,
// objectEnd, arrayStart, arrayEnd, boolean, null, number, string); `number`
// takes an int64_t, a platform::Decimal or a platform::Number. The loop
// holds the state in a local, and the parser holds it too whenever someone
// may look at it or change it: during each event (the adapter's delegate is
// told of documents from inside one) and on the way out.
// Included only where the loop is instantiated.

#include "json/JsonStreamParser.h"
#include "json/JsonStreamParserState.h"

template <class Events>
JsonStreamParserStatus JsonStreamParser::readTokens(Events& events) {
  static const JsonStreamParserState& objectStart = JsonStreamParserStateObjectStart::sharedInstance();
  static const JsonStreamParserState& arrayStart = JsonStreamParserStateArrayStart::sharedInstance();
  const JsonStreamParserState* state = state_;
  // The state goes back to the parser however the loop is left, a receiver's
  // exception included; an error entered on the way has already set it.
  struct WriteBack {
    JsonStreamParser& parser;
    const JsonStreamParserState*& state;
    ~WriteBack() {
      if (!parser.state_->isError()) parser.state_ = state;
    }
  } writeBack{*this, state};
  // Tells the receiver of an event with the parser's state as it stands.
  auto tell = [&](auto&& event) {
    state_ = state;
    event();
    state = state_;
  };
  auto notExpected = [&](JsonToken token) {
    state_ = state;
    handleTokenNotExpectedHere(token);
    return JsonStreamParserError;
  };

  JsonTokenValue value;
  for (;;) {
    JsonToken token = tokeniser_.getToken(value);
    if (token == JsonTokenError) {
      enterError(tokeniser_.error());
      return JsonStreamParserError;
    }
    if (token == JsonTokenEof) return state->parserShouldReturn(*this);
    if (!state->parserShouldAcceptToken(*this, token)) return notExpected(token);
    switch (token) {
      case JsonTokenObjectStart:
      case JsonTokenArrayStart:
        if (stateStack_.size() >= maxDepth_) {
          maxDepthError();
          return JsonStreamParserError;
        }
        if (token == JsonTokenObjectStart) {
          tell([&] { events.objectStart(*this); });
        } else {
          tell([&] { events.arrayStart(*this); });
        }
        stateStack_.push_back(state);
        state = token == JsonTokenObjectStart ? &objectStart : &arrayStart;
        break;
      case JsonTokenObjectEnd:
      case JsonTokenArrayEnd:
        // The saved state takes the closed container as one value of its own.
        state = stateStack_.back()->stateAfter(*this, token);
        stateStack_.pop_back();
        if (token == JsonTokenObjectEnd) {
          tell([&] { events.objectEnd(*this); });
        } else {
          tell([&] { events.arrayEnd(*this); });
        }
        break;
      case JsonTokenSeparator:
      case JsonTokenKeyValueSeparator: state = state->stateAfter(*this, token); break;
      case JsonTokenTrue:
      case JsonTokenFalse:
        tell([&] { events.boolean(*this, token == JsonTokenTrue); });
        state = state->stateAfter(*this, token);
        break;
      case JsonTokenNull:
        tell([&] { events.null(*this); });
        state = state->stateAfter(*this, token);
        break;
      case JsonTokenNumber:
        // Each form goes to the receiver as what it is, made into a number where it is stored.
        switch (value.form) {
          case JsonTokenValue::NumberForm::Integer: tell([&] { events.number(*this, value.integer()); }); break;
          case JsonTokenValue::NumberForm::Decimal: tell([&] { events.number(*this, value.decimal()); }); break;
          case JsonTokenValue::NumberForm::Other: tell([&] { events.number(*this, value.other); }); break;
        }
        state = state->stateAfter(*this, token);
        break;
      case JsonTokenString:
        if (state->needKey()) {
          tell([&] { events.objectKey(*this, value.string); });
        } else {
          tell([&] { events.string(*this, value.string); });
        }
        state = state->stateAfter(*this, token);
        break;
      default: break;
    }
    if (state->isError()) return JsonStreamParserError;
    // The separator that mostly follows a value or key at once is taken
    // here, as the next turn of the loop would take it.
    char next = 0;
    if (tokeniser_.stream().getUnichar(next) && (next == ',' || next == ':')) {
      tokeniser_.stream().skip();
      token = next == ',' ? JsonTokenSeparator : JsonTokenKeyValueSeparator;
      if (!state->parserShouldAcceptToken(*this, token)) return notExpected(token);
      state = state->stateAfter(*this, token);
      if (state->isError()) return JsonStreamParserError;
    }
  }
}
