/*
 * Holds the grammar as one fixed table of state objects, each with a text for messages, a bit mask
 * of the tokens it takes and a rule for the state that follows. Most states simply go on to their
 * next_, while the start picks its successor in startTransition. A container's end is put to the
 * state saved when it was opened, not to the state inside it. The objects keep nothing about a
 * single parser, so all parsers share them.
 */
#include "json/JsonStreamParserState.h"

#include "json/JsonStreamParser.h"

namespace {

// Kind 3 gives 1 << 3 = 8; a kind above 15 would be lost in the cast to 16 bits.
constexpr uint16_t bit(JsonToken token) { return static_cast<uint16_t>(1u << token); }
constexpr uint16_t kValues = bit(JsonTokenArrayStart) | bit(JsonTokenObjectStart) | bit(JsonTokenNumber) |
                             bit(JsonTokenString) | bit(JsonTokenTrue) | bit(JsonTokenFalse) | bit(JsonTokenNull);
constexpr uint16_t kEveryToken = 0xFFE;  // kinds 1 to 11

}  // namespace

// All states, made together once (thread-safe) because they refer to one another.
struct JsonStreamParserStates {
  using T = JsonStreamParserState::Transition;
  using Traits = JsonStreamParserState::Traits;

  JsonStreamParserState base{Traits{"<aaiie!>", 0, T::None}};
  JsonStreamParserStateStart start{
      Traits{"before outer-most array or object", bit(JsonTokenArrayStart) | bit(JsonTokenObjectStart), T::FromStart}};
  // The empty mask takes no token, so a further one after the document is an error.
  JsonStreamParserStateComplete complete{
      Traits{"after outer-most array or object", 0, T::None, JsonStreamParserComplete}};
  JsonStreamParserStateError error{Traits{"in error", 0, T::None, JsonStreamParserError, false, true}};
  // The last flag marks a place where a string is a key; objectNeedKey sets it too.
  JsonStreamParserStateObjectStart objectStart{Traits{"at beginning of object",
                                                      bit(JsonTokenObjectEnd) | bit(JsonTokenString), T::Always,
                                                      JsonStreamParserWaitingForData, true}};
  JsonStreamParserStateObjectGotKey objectGotKey{
      Traits{"after object key", bit(JsonTokenKeyValueSeparator), T::Always}};
  JsonStreamParserStateObjectSeparator objectSeparator{Traits{"as object value", kValues, T::Always}};
  JsonStreamParserStateObjectGotValue objectGotValue{
      Traits{"after object value", bit(JsonTokenObjectEnd) | bit(JsonTokenSeparator), T::Always}};
  JsonStreamParserStateObjectNeedKey objectNeedKey{
      Traits{"in place of object key", bit(JsonTokenString), T::Always, JsonStreamParserWaitingForData, true}};
  // Clearing three of the eleven kinds leaves the seven values and the array's end. So [] is
  // accepted, but [1,] is not, since arrayNeedValue takes values only.
  JsonStreamParserStateArrayStart arrayStart{Traits{
      "at array start",
      static_cast<uint16_t>(kEveryToken &
                            ~(bit(JsonTokenObjectEnd) | bit(JsonTokenSeparator) | bit(JsonTokenKeyValueSeparator))),
      T::Always}};
  JsonStreamParserStateArrayGotValue arrayGotValue{
      Traits{"after array value", bit(JsonTokenArrayEnd) | bit(JsonTokenSeparator), T::OnSeparator}};
  JsonStreamParserStateArrayNeedValue arrayNeedValue{Traits{"as array value", kValues, T::Always}};

  // Inside [1,2] the path is arrayStart, arrayGotValue, arrayNeedValue, arrayGotValue. The links
  // point at members of this very object, so a copy would still lead into the original.
  JsonStreamParserStates() {
    objectStart.next_ = &objectGotKey;
    objectGotKey.next_ = &objectSeparator;
    objectSeparator.next_ = &objectGotValue;
    objectGotValue.next_ = &objectNeedKey;
    objectNeedKey.next_ = &objectGotKey;
    arrayStart.next_ = &arrayGotValue;
    arrayGotValue.next_ = &arrayNeedValue;
    arrayNeedValue.next_ = &arrayGotValue;
  }

  static const JsonStreamParserStates& shared() {
    static const JsonStreamParserStates states;
    return states;
  }
};

const JsonStreamParserState& JsonStreamParserState::sharedInstance() { return JsonStreamParserStates::shared().base; }

const JsonStreamParserState* JsonStreamParserState::startTransition(const JsonStreamParser& parser,
                                                                    JsonToken token) const {
  const auto& states = JsonStreamParserStates::shared();
  switch (token) {
    case JsonTokenArrayStart: return &states.arrayStart;
    case JsonTokenObjectStart: return &states.objectStart;
    // Reached through the start state saved on the parser's stack, so only when the outermost
    // container closes.
    case JsonTokenArrayEnd:
    case JsonTokenObjectEnd:
      // The outermost container closed.
      if (parser.supportMultipleDocuments()) return &states.start;
      return &states.complete;
    default:
      // Depends on the numeric order of the token kinds: those above the object's end lead to the
      // error state, the remaining ones change nothing.
      if (token > JsonTokenObjectEnd) return &states.error;
      return this;
  }
}

// Each accessor gives the same object every time, which lets the token loop tell states apart by
// address.
#define STATE_INSTANCE(Class, member) \
  const Class& Class::sharedInstance() { return JsonStreamParserStates::shared().member; }

STATE_INSTANCE(JsonStreamParserStateStart, start)
STATE_INSTANCE(JsonStreamParserStateComplete, complete)
STATE_INSTANCE(JsonStreamParserStateError, error)
STATE_INSTANCE(JsonStreamParserStateObjectStart, objectStart)
STATE_INSTANCE(JsonStreamParserStateObjectGotKey, objectGotKey)
STATE_INSTANCE(JsonStreamParserStateObjectSeparator, objectSeparator)
STATE_INSTANCE(JsonStreamParserStateObjectGotValue, objectGotValue)
STATE_INSTANCE(JsonStreamParserStateObjectNeedKey, objectNeedKey)
STATE_INSTANCE(JsonStreamParserStateArrayStart, arrayStart)
STATE_INSTANCE(JsonStreamParserStateArrayGotValue, arrayGotValue)
STATE_INSTANCE(JsonStreamParserStateArrayNeedValue, arrayNeedValue)

#undef STATE_INSTANCE
