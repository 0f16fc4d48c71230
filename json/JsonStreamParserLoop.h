#pragma once
// The parser's token loop, for any receiver of its events. A receiver gives
// the nine events as plain member functions (objectStart, objectKey,
// objectEnd, arrayStart, arrayEnd, boolean, null, number, string); `number`
// takes an int64_t, a platform::Decimal or a platform::Number.
//
// The loop knows the grammar's places as places in its code: in an object it
// goes key, colon, value, comma-or-close; in an array value, comma-or-close.
// At each place it looks at the first byte of the next token and reads the
// tokens that may stand there straight away, the common ones first. Anything
// else (a token the place does not take, the end of the bytes, a place the
// loop does not know, such as before a second document) goes through the
// state machine one token at a time, which gives the same events, errors and
// messages as it always did, and the loop carries on from where that leaves
// the parser.
//
// The parser's state is kept in step: it is set before each event, so the
// receiver sees the parser where it stands (and a receiver that sets another
// state is followed), and before each return.
// Included only where the loop is instantiated.

#include "json/JsonStreamParser.h"
#include "json/JsonStreamParserState.h"

namespace json_detail {
/// The parser's shared states, looked up once.
struct ParserPlaces {
  const JsonStreamParserState* start = &JsonStreamParserStateStart::sharedInstance();
  const JsonStreamParserState* objectStart = &JsonStreamParserStateObjectStart::sharedInstance();
  const JsonStreamParserState* objectGotKey = &JsonStreamParserStateObjectGotKey::sharedInstance();
  const JsonStreamParserState* objectValue = &JsonStreamParserStateObjectSeparator::sharedInstance();
  const JsonStreamParserState* objectGotValue = &JsonStreamParserStateObjectGotValue::sharedInstance();
  const JsonStreamParserState* objectNeedKey = &JsonStreamParserStateObjectNeedKey::sharedInstance();
  const JsonStreamParserState* arrayStart = &JsonStreamParserStateArrayStart::sharedInstance();
  const JsonStreamParserState* arrayGotValue = &JsonStreamParserStateArrayGotValue::sharedInstance();
  const JsonStreamParserState* arrayNeedValue = &JsonStreamParserStateArrayNeedValue::sharedInstance();

  static const ParserPlaces& shared() {
    static const ParserPlaces places;
    return places;
  }
};
}  // namespace json_detail

// One token read through the state machine, with the parser's state as it
// stands: a status to return, or -1 to go on.
template <class Events>
int JsonStreamParser::readOneToken(Events& events, JsonTokenValue& value) {
  static const JsonStreamParserState& objectStart = JsonStreamParserStateObjectStart::sharedInstance();
  static const JsonStreamParserState& arrayStart = JsonStreamParserStateArrayStart::sharedInstance();
  const JsonStreamParserState* state = state_;
  // Tells the receiver of an event with the parser's state as it stands.
  auto tell = [&](auto&& event) {
    state_ = state;
    event();
    state = state_;
  };

  JsonToken token = tokeniser_.getToken(value);
  if (token == JsonTokenError) {
    enterError(tokeniser_.error());
    return JsonStreamParserError;
  }
  if (token == JsonTokenEof) return state->parserShouldReturn(*this);
  if (!state->parserShouldAcceptToken(*this, token)) {
    handleTokenNotExpectedHere(token);
    return JsonStreamParserError;
  }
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
      // A receiver may have set a place inside a container where none is open.
      if (stateStack_.empty()) [[unlikely]] {
        state_ = state;
        handleTokenNotExpectedHere(token);
        return JsonStreamParserError;
      }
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
      tell([&] { tellNumber(events, value); });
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
  state_ = state;
  if (state->isError()) return JsonStreamParserError;
  return -1;
}

// Each form goes to the receiver as what it is, made into a number where it is stored.
template <class Events>
[[gnu::always_inline]] inline void JsonStreamParser::tellNumber(Events& events, const JsonTokenValue& value) {
  switch (value.form) {
    case JsonTokenValue::NumberForm::Integer: events.number(*this, value.integer()); break;
    case JsonTokenValue::NumberForm::Decimal: events.number(*this, value.decimal()); break;
    case JsonTokenValue::NumberForm::Other: events.number(*this, value.other); break;
  }
}

template <class Events>
JsonStreamParserStatus JsonStreamParser::readTokens(Events& events) {
  const json_detail::ParserPlaces& at = json_detail::ParserPlaces::shared();
  JsonTokeniser& tokens = tokeniser_;
  JsonTokenValue value;
  // The state at the token being read: where an event is told from, where a
  // container opened there returns to, and where the parser waits when the
  // bytes end inside the token.
  const JsonStreamParserState* here = nullptr;
  JsonToken token = JsonTokenEof;
  int next = 0;

  // What reading a value at `next` came to.
  enum class Read : uint8_t { Scalar, Object, Array, Changed, Failed, Other };
  // Reads a scalar and tells the receiver, or finds a container's start.
  // Changed: the receiver set another state; Failed: an error or the end of
  // the bytes inside the token (in `token`); Other: not a value's first byte.
  auto readValue = [&](int first) __attribute__((always_inline))->Read {
    if (first == '"') {
      token = tokens.getString(value);
      if (token != JsonTokenString) return Read::Failed;
      state_ = here;
      events.string(*this, value.string);
    } else if (static_cast<unsigned>(first - '0') < 10 || first == '-') {
      token = tokens.getNumber(value);
      if (token != JsonTokenNumber) return Read::Failed;
      state_ = here;
      tellNumber(events, value);
    } else if (first == '{') {
      return Read::Object;
    } else if (first == '[') {
      return Read::Array;
    } else if (first == 't' || first == 'f' || first == 'n') {
      token = tokens.getKeyword(static_cast<char>(first));
      if (token <= JsonTokenEof) return Read::Failed;
      state_ = here;
      if (token == JsonTokenNull) {
        events.null(*this);
      } else {
        events.boolean(*this, token == JsonTokenTrue);
      }
    } else {
      return Read::Other;
    }
    return state_ == here ? Read::Scalar : Read::Changed;
  };

  // Opens a container at its first byte, as a value at `here`: false past the
  // deepest level allowed. The state the receiver leaves is the one saved.
  auto open = [&](auto&& event) __attribute__((always_inline)) {
    tokens.skipByte();
    if (stateStack_.size() >= maxDepth_) {
      maxDepthError();
      return false;
    }
    state_ = here;
    event();
    stateStack_.push_back(state_);
    return true;
  };
  // Closes a container at its last byte: the state saved at its start takes
  // it as one value of its own (told by address in the usual places).
  auto close = [&](JsonToken end, auto&& event) __attribute__((always_inline)) {
    tokens.skipByte();
    const JsonStreamParserState* saved = stateStack_.back();
    if (saved == at.objectValue) {
      state_ = at.objectGotValue;
    } else if (saved == at.arrayNeedValue || saved == at.arrayStart) {
      state_ = at.arrayGotValue;
    } else {
      state_ = saved->stateAfter(*this, end);
    }
    stateStack_.pop_back();
    event();
  };

dispatch:
  // Where the parser stands, as a place below.
  {
    const JsonStreamParserState* state = state_;
    // With no container open, only the start is read here; a place inside
    // one (a receiver may set it) is read token by token, where a close
    // without an open is an error.
    if (stateStack_.empty() && state != at.start) goto oneToken;
    if (state == at.objectGotValue) goto objectGotValue;
    if (state == at.arrayGotValue) goto arrayGotValue;
    if (state == at.objectValue) goto objectValue;
    if (state == at.objectGotKey) goto objectGotKey;
    if (state == at.objectStart) goto objectStart;
    if (state == at.arrayStart) goto arrayStart;
    if (state == at.objectNeedKey) {
      next = tokens.nextByte();
      goto objectNeedKey;
    }
    if (state == at.arrayNeedValue) {
      next = tokens.nextByte();
      here = at.arrayNeedValue;
      goto arrayValue;
    }
    if (state == at.start) goto start;
  }
  // A token the place does not read itself, or a place the loop does not
  // know: one token through the state machine (state_ is where the parser stands).
oneToken:
  if (int status = readOneToken(events, value); status >= 0) return static_cast<JsonStreamParserStatus>(status);
  goto dispatch;

  // The token at `here` is an error, or the bytes end inside it.
failed:
  state_ = here;
  if (token == JsonTokenError) {
    enterError(tokens.error());
    return JsonStreamParserError;
  }
  return here->parserShouldReturn(*this);

  // The receiver of a value or key set another state: the token takes it on from there.
changed:
  state_ = state_->stateAfter(*this, token);
  if (state_->isError()) return JsonStreamParserError;
  goto dispatch;

start:
  here = at.start;
  next = tokens.nextByte();
  if (next == '{') goto openObject;
  if (next == '[') goto openArray;
  state_ = here;
  goto oneToken;

  // ---- objects ----
openObject:  // at '{', as a value at `here`
  if (!open([&] { events.objectStart(*this); })) return JsonStreamParserError;
objectStart:
  next = tokens.nextByte();
  if (next == '"') {
    here = at.objectStart;
    goto objectKey;
  }
  if (next == '}') goto closeObject;
  state_ = at.objectStart;
  goto oneToken;

objectNeedKey:  // after a comma, the key's first byte in `next`
  here = at.objectNeedKey;
  if (next != '"') {
    state_ = here;
    goto oneToken;
  }
objectKey:  // at a key's quote, `here` the state before it
  token = tokens.getString(value);
  if (token != JsonTokenString) goto failed;
  state_ = here;
  events.objectKey(*this, value.string);
  if (state_ != here) goto changed;
objectGotKey:
  if (tokens.nextByte() != ':') {
    state_ = at.objectGotKey;
    goto oneToken;
  }
  tokens.skipByte();
objectValue:  // (the value is read again for arrays below: each place keeps its own branches)
  here = at.objectValue;
  switch (readValue(tokens.nextByte())) {
    case Read::Scalar: goto objectGotValue;
    case Read::Object: goto openObject;
    case Read::Array: goto openArray;
    case Read::Changed: goto changed;
    case Read::Failed: goto failed;
    case Read::Other: break;
  }
  state_ = here;
  goto oneToken;

objectGotValue:
  next = tokens.nextByte();
  if (next == ',') {
    tokens.skipByte();
    next = tokens.nextByte();
    goto objectNeedKey;
  }
  if (next == '}') goto closeObject;
  state_ = at.objectGotValue;
  goto oneToken;

closeObject:  // at '}'
  close(JsonTokenObjectEnd, [&] { events.objectEnd(*this); });
  goto closed;

  // ---- arrays ----
openArray:  // at '[', as a value at `here`
  if (!open([&] { events.arrayStart(*this); })) return JsonStreamParserError;
arrayStart:
  next = tokens.nextByte();
  if (next == ']') goto closeArray;
  here = at.arrayStart;
arrayValue:  // the value's first byte in `next`, `here` the state before it
  switch (readValue(next)) {
    case Read::Scalar: goto arrayGotValue;
    case Read::Object: goto openObject;
    case Read::Array: goto openArray;
    case Read::Changed: goto changed;
    case Read::Failed: goto failed;
    case Read::Other: break;
  }
  state_ = here;
  goto oneToken;

arrayGotValue:
  next = tokens.nextByte();
  if (next == ',') {
    tokens.skipByte();
    next = tokens.nextByte();
    here = at.arrayNeedValue;
    goto arrayValue;
  }
  if (next == ']') goto closeArray;
  state_ = at.arrayGotValue;
  goto oneToken;

closeArray:  // at ']'
  close(JsonTokenArrayEnd, [&] { events.arrayEnd(*this); });

closed:
  // Where the container's end left the parser (or where its receiver set it).
  if (stateStack_.empty()) goto dispatch;
  if (state_ == at.objectGotValue) goto objectGotValue;
  if (state_ == at.arrayGotValue) goto arrayGotValue;
  if (state_->isError()) return JsonStreamParserError;
  goto dispatch;
}
