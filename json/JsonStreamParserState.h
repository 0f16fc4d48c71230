#pragma once
// The parser's state machine: eleven shared, immutable states. Each decides
// whether a token may stand where the parser is, where the parser goes after
// it, and what `parse` answers when the available bytes run out. The answers
// are held as data in each state, so the parser asks them without a call
// through a table of virtual functions on every token.

#include <cstdint>
#include <string>

#include "json/JsonTokeniser.h"

class JsonStreamParser;

/// What `parse` answers.
enum JsonStreamParserStatus : int {
  JsonStreamParserComplete = 0,
  JsonStreamParserWaitingForData = 1,
  JsonStreamParserError = 2,
};

class JsonStreamParserState {
 public:
  JsonStreamParserState(const JsonStreamParserState&) = delete;
  JsonStreamParserState& operator=(const JsonStreamParserState&) = delete;

  /// The base state: accepts nothing, goes nowhere, waits for data.
  static const JsonStreamParserState& sharedInstance();

  bool parserShouldAcceptToken(const JsonStreamParser&, JsonToken token) const {
    return token > 0 && ((accepts_ >> token) & 1) != 0;
  }
  inline void parserShouldTransitionTo(JsonStreamParser& parser, JsonToken token) const;
  /// The state the parser goes to after the token (this one when it stays).
  inline const JsonStreamParserState* stateAfter(const JsonStreamParser& parser, JsonToken token) const;
  /// The status `parse` answers at the end of the available bytes.
  JsonStreamParserStatus parserShouldReturn(const JsonStreamParser&) const { return status_; }
  bool needKey() const { return needKey_; }
  const std::string& name() const { return name_; }
  bool isError() const { return isError_; }

 protected:
  enum class Transition : uint8_t {
    None,         // stays
    Always,       // to `next_` on every token
    OnSeparator,  // to `next_` on a value separator only
    FromStart,    // the start state's own rule
  };
  struct Traits {
    const char* name;
    uint16_t accepts;  // bit n: token kind n is accepted
    Transition transition;
    JsonStreamParserStatus status = JsonStreamParserWaitingForData;
    bool needKey = false;
    bool isError = false;
  };
  explicit JsonStreamParserState(const Traits& traits)
      : name_(traits.name),
        accepts_(traits.accepts),
        transition_(traits.transition),
        status_(traits.status),
        needKey_(traits.needKey),
        isError_(traits.isError) {}

 private:
  friend struct JsonStreamParserStates;
  const JsonStreamParserState* startTransition(const JsonStreamParser& parser, JsonToken token) const;

  std::string name_;
  uint16_t accepts_;
  Transition transition_;
  JsonStreamParserStatus status_;
  bool needKey_;
  bool isError_;
  const JsonStreamParserState* next_ = nullptr;
};

#define JSON_PARSER_STATE(Class)                                            \
  class Class final : public JsonStreamParserState {                        \
   public:                                                                  \
    static const Class& sharedInstance();                                   \
                                                                            \
   private:                                                                 \
    friend struct JsonStreamParserStates;                                   \
    explicit Class(const Traits& traits) : JsonStreamParserState(traits) {} \
  };

JSON_PARSER_STATE(JsonStreamParserStateStart)
JSON_PARSER_STATE(JsonStreamParserStateComplete)
JSON_PARSER_STATE(JsonStreamParserStateError)
JSON_PARSER_STATE(JsonStreamParserStateObjectStart)
JSON_PARSER_STATE(JsonStreamParserStateObjectGotKey)
JSON_PARSER_STATE(JsonStreamParserStateObjectSeparator)
JSON_PARSER_STATE(JsonStreamParserStateObjectGotValue)
JSON_PARSER_STATE(JsonStreamParserStateObjectNeedKey)
JSON_PARSER_STATE(JsonStreamParserStateArrayStart)
JSON_PARSER_STATE(JsonStreamParserStateArrayGotValue)
JSON_PARSER_STATE(JsonStreamParserStateArrayNeedValue)

#undef JSON_PARSER_STATE
