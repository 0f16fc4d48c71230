/*
 * Builds the table of states and links each to the one that follows a written value. An object
 * alternates between key and value, an array settles in one state after its first element, and the
 * outermost value leads to the closed state. For {"a":1,"b":2} the separators come from
 * objectStart (none), objectValue (colon), objectKey (comma), then objectValue again.
 */
#include "json/JsonStreamWriterState.h"

#include "json/JsonStreamWriter.h"

// All states, made together once (thread-safe) because they refer to one another.
struct JsonStreamWriterStates {
  using Traits = JsonStreamWriterState::Traits;

  JsonStreamWriterState base{Traits{}};
  JsonStreamWriterStateStart start{Traits{}};
  JsonStreamWriterStateComplete complete{Traits{.closed = true}};
  JsonStreamWriterStateError error{Traits{}};
  JsonStreamWriterStateObjectStart objectStart{Traits{.expectsKey = true, .closes = '}'}};
  JsonStreamWriterStateObjectKey objectKey{Traits{.separator = ',', .expectsKey = true, .closes = '}'}};
  // No closing bracket is set, so an object cannot end between a key and its value.
  JsonStreamWriterStateObjectValue objectValue{Traits{.separator = ':', .spaceOnly = true}};
  JsonStreamWriterStateArrayStart arrayStart{Traits{.closes = ']'}};
  JsonStreamWriterStateArrayValue arrayValue{Traits{.separator = ',', .closes = ']'}};

  JsonStreamWriterStates() {
    start.next_ = &complete;
    objectStart.next_ = &objectValue;
    objectKey.next_ = &objectValue;
    objectValue.next_ = &objectKey;
    // arrayValue gets no successor and so repeats, giving a comma before each later element.
    arrayStart.next_ = &arrayValue;
  }

  static const JsonStreamWriterStates& shared() {
    // Built on first use, so the order in which other files' statics are initialised does not
    // matter.
    static const JsonStreamWriterStates states;
    return states;
  }
};

const JsonStreamWriterState& JsonStreamWriterState::sharedInstance() { return JsonStreamWriterStates::shared().base; }

#define STATE_INSTANCE(Class, member) \
  const Class& Class::sharedInstance() { return JsonStreamWriterStates::shared().member; }

STATE_INSTANCE(JsonStreamWriterStateStart, start)
STATE_INSTANCE(JsonStreamWriterStateComplete, complete)
STATE_INSTANCE(JsonStreamWriterStateError, error)
STATE_INSTANCE(JsonStreamWriterStateObjectStart, objectStart)
STATE_INSTANCE(JsonStreamWriterStateObjectKey, objectKey)
STATE_INSTANCE(JsonStreamWriterStateObjectValue, objectValue)
STATE_INSTANCE(JsonStreamWriterStateArrayStart, arrayStart)
STATE_INSTANCE(JsonStreamWriterStateArrayValue, arrayValue)

#undef STATE_INSTANCE
