#include "json/JsonStreamWriterState.h"

#include "json/JsonStreamWriter.h"

#define STATE_INSTANCE(Class)            \
  const Class& Class::sharedInstance() { \
    static const Class instance;         \
    return instance;                     \
  }

STATE_INSTANCE(JsonStreamWriterState)
STATE_INSTANCE(JsonStreamWriterStateStart)
STATE_INSTANCE(JsonStreamWriterStateComplete)
STATE_INSTANCE(JsonStreamWriterStateError)
STATE_INSTANCE(JsonStreamWriterStateObjectStart)
STATE_INSTANCE(JsonStreamWriterStateObjectKey)
STATE_INSTANCE(JsonStreamWriterStateObjectValue)
STATE_INSTANCE(JsonStreamWriterStateArrayStart)
STATE_INSTANCE(JsonStreamWriterStateArrayValue)

bool JsonStreamWriterState::isInvalidState(JsonStreamWriter&) const { return false; }
bool JsonStreamWriterState::expectingKey(JsonStreamWriter&) const { return false; }
void JsonStreamWriterState::appendSeparator(JsonStreamWriter&) const {}
void JsonStreamWriterState::transitionState(JsonStreamWriter&) const {}
void JsonStreamWriterState::appendWhitespace(JsonStreamWriter& writer) const {
  writer.appendIndentation(writer.stateStack().size());
}

void JsonStreamWriterStateStart::transitionState(JsonStreamWriter& writer) const {
  writer.setState(JsonStreamWriterStateComplete::sharedInstance());
}

bool JsonStreamWriterStateComplete::isInvalidState(JsonStreamWriter& writer) const {
  writer.setError("Stream is closed");
  return true;
}

bool JsonStreamWriterStateObjectStart::expectingKey(JsonStreamWriter& writer) const {
  writer.setError("JSON object key must be string");
  return true;
}
void JsonStreamWriterStateObjectStart::transitionState(JsonStreamWriter& writer) const {
  writer.setState(JsonStreamWriterStateObjectValue::sharedInstance());
}

void JsonStreamWriterStateObjectKey::appendSeparator(JsonStreamWriter& writer) const { writer.appendBytes(",", 1); }

void JsonStreamWriterStateObjectValue::appendSeparator(JsonStreamWriter& writer) const { writer.appendBytes(":", 1); }
void JsonStreamWriterStateObjectValue::appendWhitespace(JsonStreamWriter& writer) const { writer.appendBytes(" ", 1); }
void JsonStreamWriterStateObjectValue::transitionState(JsonStreamWriter& writer) const {
  writer.setState(JsonStreamWriterStateObjectKey::sharedInstance());
}

void JsonStreamWriterStateArrayStart::transitionState(JsonStreamWriter& writer) const {
  writer.setState(JsonStreamWriterStateArrayValue::sharedInstance());
}

void JsonStreamWriterStateArrayValue::appendSeparator(JsonStreamWriter& writer) const { writer.appendBytes(",", 1); }
