#include "json/JsonStreamParser.h"

#include "json/JsonStreamParserState.h"
#include "platform/core/Format.h"

JsonStreamParser::JsonStreamParser() : state_(&JsonStreamParserStateStart::sharedInstance()) {
  stateStack_.reserve(maxDepth_);
}

void JsonStreamParser::setMaxDepth(unsigned long depth) {
  maxDepth_ = depth;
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
  enterError(platform::format("Token '%@' not expected %@", tokenName(token), state_->name()));
}

template <JsonStreamParser::FoundEvent found, auto insideState>
bool JsonStreamParser::openContainer(JsonStreamParserDelegate* delegate) {
  if (stateStack_.size() >= maxDepth_) {
    maxDepthError();
    return false;
  }
  if (delegate) (delegate->*found)(*this);
  static const JsonStreamParserState& inside = insideState();
  stateStack_.push_back(state_);
  state_ = &inside;
  return true;
}

template <JsonStreamParser::FoundEvent found>
void JsonStreamParser::closeContainer(JsonStreamParserDelegate* delegate, JsonToken token) {
  // The saved state takes the closed container as one value of its own.
  state_ = stateStack_.back();
  stateStack_.pop_back();
  state_->parserShouldTransitionTo(*this, token);
  if (delegate) (delegate->*found)(*this);
}

bool JsonStreamParser::handleObjectStart(JsonStreamParserDelegate* delegate) {
  return openContainer<&JsonStreamParserDelegate::parserFoundObjectStart,
                       &JsonStreamParserStateObjectStart::sharedInstance>(delegate);
}

void JsonStreamParser::handleObjectEnd(JsonStreamParserDelegate* delegate, JsonToken token) {
  closeContainer<&JsonStreamParserDelegate::parserFoundObjectEnd>(delegate, token);
}

bool JsonStreamParser::handleArrayStart(JsonStreamParserDelegate* delegate) {
  return openContainer<&JsonStreamParserDelegate::parserFoundArrayStart,
                       &JsonStreamParserStateArrayStart::sharedInstance>(delegate);
}

void JsonStreamParser::handleArrayEnd(JsonStreamParserDelegate* delegate, JsonToken token) {
  closeContainer<&JsonStreamParserDelegate::parserFoundArrayEnd>(delegate, token);
}

JsonStreamParserStatus JsonStreamParser::parse(std::span<const uint8_t> data) {
  // Once failed, always failed; the bytes are not kept.
  if (state_->isError()) return JsonStreamParserError;
  tokeniser_.appendData(data);
  // The chunk is read in place; what is left of it is copied on the way out,
  // also when a delegate throws.
  struct KeepRemainder {
    JsonTokeniser& tokeniser;
    ~KeepRemainder() { tokeniser.keepRemainder(); }
  } keep{tokeniser_};
  // The delegate is held for the length of the call.
  std::shared_ptr<JsonStreamParserDelegate> held = delegate_.lock();
  return readTokens(held.get());
}

JsonStreamParserStatus JsonStreamParser::readTokens(JsonStreamParserDelegate* delegate) {
  JsonTokenValue value;
  for (;;) {
    JsonToken token = tokeniser_.getToken(value);
    if (token == JsonTokenError) {
      enterError(tokeniser_.error());
      return JsonStreamParserError;
    }
    if (token == JsonTokenEof) return state_->parserShouldReturn(*this);
    if (!state_->parserShouldAcceptToken(*this, token)) {
      handleTokenNotExpectedHere(token);
      return JsonStreamParserError;
    }
    switch (token) {
      case JsonTokenObjectStart:
        if (!handleObjectStart(delegate)) return JsonStreamParserError;
        break;
      case JsonTokenObjectEnd: handleObjectEnd(delegate, token); break;
      case JsonTokenArrayStart:
        if (!handleArrayStart(delegate)) return JsonStreamParserError;
        break;
      case JsonTokenArrayEnd: handleArrayEnd(delegate, token); break;
      case JsonTokenSeparator:
      case JsonTokenKeyValueSeparator: state_->parserShouldTransitionTo(*this, token); break;
      case JsonTokenTrue:
        if (delegate) delegate->parserFoundBoolean(*this, true);
        state_->parserShouldTransitionTo(*this, token);
        break;
      case JsonTokenFalse:
        if (delegate) delegate->parserFoundBoolean(*this, false);
        state_->parserShouldTransitionTo(*this, token);
        break;
      case JsonTokenNull:
        if (delegate) delegate->parserFoundNull(*this);
        state_->parserShouldTransitionTo(*this, token);
        break;
      case JsonTokenNumber:
        if (delegate) delegate->parserFoundNumber(*this, value.number);
        state_->parserShouldTransitionTo(*this, token);
        break;
      case JsonTokenString:
        if (delegate) {
          if (state_->needKey())
            delegate->parserFoundObjectKey(*this, value.string);
          else
            delegate->parserFoundString(*this, value.string);
        }
        state_->parserShouldTransitionTo(*this, token);
        break;
      default: break;
    }
    if (state_->isError()) return JsonStreamParserError;
    // The separator that mostly follows a value or key at once is taken
    // here, as the next turn of the loop would take it.
    char next = 0;
    if (tokeniser_.stream().getUnichar(next) && (next == ',' || next == ':')) {
      tokeniser_.stream().skip();
      token = next == ',' ? JsonTokenSeparator : JsonTokenKeyValueSeparator;
      if (!state_->parserShouldAcceptToken(*this, token)) {
        handleTokenNotExpectedHere(token);
        return JsonStreamParserError;
      }
      state_->parserShouldTransitionTo(*this, token);
      if (state_->isError()) return JsonStreamParserError;
    }
  }
}
