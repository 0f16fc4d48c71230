#include "json/JsonStreamParserState.h"

#include "json/JsonStreamParser.h"

namespace {

bool isValueToken(JsonToken token) {
  switch (token) {
    case JsonTokenArrayStart:
    case JsonTokenObjectStart:
    case JsonTokenNumber:
    case JsonTokenString:
    case JsonTokenTrue:
    case JsonTokenFalse:
    case JsonTokenNull: return true;
    default: return false;
  }
}

}  // namespace

// ---- base ----

const JsonStreamParserState& JsonStreamParserState::sharedInstance() {
  static const JsonStreamParserState instance;
  return instance;
}
bool JsonStreamParserState::parserShouldAcceptToken(const JsonStreamParser&, JsonToken) const { return false; }
void JsonStreamParserState::parserShouldTransitionTo(JsonStreamParser&, JsonToken) const {}
int JsonStreamParserState::parserShouldReturn(const JsonStreamParser&) const { return JsonStreamParserWaitingForData; }
const std::string& JsonStreamParserState::name() const {
  static const std::string kName = "<aaiie!>";
  return kName;
}

#define STATE_INSTANCE(Class)            \
  const Class& Class::sharedInstance() { \
    static const Class instance;         \
    return instance;                     \
  }
#define STATE_NAME(Class, text)            \
  const std::string& Class::name() const { \
    static const std::string kName = text; \
    return kName;                          \
  }

// ---- start ----

STATE_INSTANCE(JsonStreamParserStateStart)
STATE_NAME(JsonStreamParserStateStart, "before outer-most array or object")
bool JsonStreamParserStateStart::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return token == JsonTokenArrayStart || token == JsonTokenObjectStart;
}
void JsonStreamParserStateStart::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken token) const {
  switch (token) {
    case JsonTokenArrayStart: parser.setState(JsonStreamParserStateArrayStart::sharedInstance()); break;
    case JsonTokenObjectStart: parser.setState(JsonStreamParserStateObjectStart::sharedInstance()); break;
    case JsonTokenArrayEnd:
    case JsonTokenObjectEnd:
      if (parser.supportMultipleDocuments())
        parser.setState(*this);
      else
        parser.setState(JsonStreamParserStateComplete::sharedInstance());
      break;
    default:
      if (token > JsonTokenObjectEnd) parser.setState(JsonStreamParserStateError::sharedInstance());
      break;
  }
}
int JsonStreamParserStateStart::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateStart::needKey() const { return false; }
bool JsonStreamParserStateStart::isError() const { return false; }

// ---- complete ----

STATE_INSTANCE(JsonStreamParserStateComplete)
STATE_NAME(JsonStreamParserStateComplete, "after outer-most array or object")
bool JsonStreamParserStateComplete::parserShouldAcceptToken(const JsonStreamParser&, JsonToken) const { return false; }
void JsonStreamParserStateComplete::parserShouldTransitionTo(JsonStreamParser&, JsonToken) const {}
int JsonStreamParserStateComplete::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserComplete;
}
bool JsonStreamParserStateComplete::needKey() const { return false; }
bool JsonStreamParserStateComplete::isError() const { return false; }

// ---- error ----

STATE_INSTANCE(JsonStreamParserStateError)
STATE_NAME(JsonStreamParserStateError, "in error")
bool JsonStreamParserStateError::parserShouldAcceptToken(const JsonStreamParser&, JsonToken) const { return false; }
void JsonStreamParserStateError::parserShouldTransitionTo(JsonStreamParser&, JsonToken) const {}
int JsonStreamParserStateError::parserShouldReturn(const JsonStreamParser&) const { return JsonStreamParserError; }
bool JsonStreamParserStateError::needKey() const { return false; }
bool JsonStreamParserStateError::isError() const { return true; }

// ---- object start ----

STATE_INSTANCE(JsonStreamParserStateObjectStart)
STATE_NAME(JsonStreamParserStateObjectStart, "at beginning of object")
bool JsonStreamParserStateObjectStart::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return token == JsonTokenObjectEnd || token == JsonTokenString;
}
void JsonStreamParserStateObjectStart::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken) const {
  parser.setState(JsonStreamParserStateObjectGotKey::sharedInstance());
}
int JsonStreamParserStateObjectStart::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateObjectStart::needKey() const { return true; }
bool JsonStreamParserStateObjectStart::isError() const { return false; }

// ---- object got key ----

STATE_INSTANCE(JsonStreamParserStateObjectGotKey)
STATE_NAME(JsonStreamParserStateObjectGotKey, "after object key")
bool JsonStreamParserStateObjectGotKey::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return token == JsonTokenKeyValueSeparator;
}
void JsonStreamParserStateObjectGotKey::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken) const {
  parser.setState(JsonStreamParserStateObjectSeparator::sharedInstance());
}
int JsonStreamParserStateObjectGotKey::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateObjectGotKey::needKey() const { return false; }
bool JsonStreamParserStateObjectGotKey::isError() const { return false; }

// ---- object separator ----

STATE_INSTANCE(JsonStreamParserStateObjectSeparator)
STATE_NAME(JsonStreamParserStateObjectSeparator, "as object value")
bool JsonStreamParserStateObjectSeparator::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return isValueToken(token);
}
void JsonStreamParserStateObjectSeparator::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken) const {
  parser.setState(JsonStreamParserStateObjectGotValue::sharedInstance());
}
int JsonStreamParserStateObjectSeparator::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateObjectSeparator::needKey() const { return false; }
bool JsonStreamParserStateObjectSeparator::isError() const { return false; }

// ---- object got value ----

STATE_INSTANCE(JsonStreamParserStateObjectGotValue)
STATE_NAME(JsonStreamParserStateObjectGotValue, "after object value")
bool JsonStreamParserStateObjectGotValue::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return token == JsonTokenObjectEnd || token == JsonTokenSeparator;
}
void JsonStreamParserStateObjectGotValue::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken) const {
  parser.setState(JsonStreamParserStateObjectNeedKey::sharedInstance());
}
int JsonStreamParserStateObjectGotValue::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateObjectGotValue::needKey() const { return false; }
bool JsonStreamParserStateObjectGotValue::isError() const { return false; }

// ---- object need key ----

STATE_INSTANCE(JsonStreamParserStateObjectNeedKey)
STATE_NAME(JsonStreamParserStateObjectNeedKey, "in place of object key")
bool JsonStreamParserStateObjectNeedKey::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return token == JsonTokenString;
}
void JsonStreamParserStateObjectNeedKey::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken) const {
  parser.setState(JsonStreamParserStateObjectGotKey::sharedInstance());
}
int JsonStreamParserStateObjectNeedKey::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateObjectNeedKey::needKey() const { return true; }
bool JsonStreamParserStateObjectNeedKey::isError() const { return false; }

// ---- array start ----

STATE_INSTANCE(JsonStreamParserStateArrayStart)
STATE_NAME(JsonStreamParserStateArrayStart, "at array start")
bool JsonStreamParserStateArrayStart::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return token != JsonTokenObjectEnd && token != JsonTokenSeparator && token != JsonTokenKeyValueSeparator;
}
void JsonStreamParserStateArrayStart::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken) const {
  parser.setState(JsonStreamParserStateArrayGotValue::sharedInstance());
}
int JsonStreamParserStateArrayStart::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateArrayStart::needKey() const { return false; }
bool JsonStreamParserStateArrayStart::isError() const { return false; }

// ---- array got value ----

STATE_INSTANCE(JsonStreamParserStateArrayGotValue)
STATE_NAME(JsonStreamParserStateArrayGotValue, "after array value")
bool JsonStreamParserStateArrayGotValue::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return token == JsonTokenArrayEnd || token == JsonTokenSeparator;
}
void JsonStreamParserStateArrayGotValue::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken token) const {
  if (token == JsonTokenSeparator) parser.setState(JsonStreamParserStateArrayNeedValue::sharedInstance());
}
int JsonStreamParserStateArrayGotValue::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateArrayGotValue::needKey() const { return false; }
bool JsonStreamParserStateArrayGotValue::isError() const { return false; }

// ---- array need value ----

STATE_INSTANCE(JsonStreamParserStateArrayNeedValue)
STATE_NAME(JsonStreamParserStateArrayNeedValue, "as array value")
bool JsonStreamParserStateArrayNeedValue::parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
  return isValueToken(token);
}
void JsonStreamParserStateArrayNeedValue::parserShouldTransitionTo(JsonStreamParser& parser, JsonToken) const {
  parser.setState(JsonStreamParserStateArrayGotValue::sharedInstance());
}
int JsonStreamParserStateArrayNeedValue::parserShouldReturn(const JsonStreamParser&) const {
  return JsonStreamParserWaitingForData;
}
bool JsonStreamParserStateArrayNeedValue::needKey() const { return false; }
bool JsonStreamParserStateArrayNeedValue::isError() const { return false; }
