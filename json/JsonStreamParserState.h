#pragma once
// The parser's state machine: eleven shared, immutable states. Each decides
// whether a token may stand where the parser is, where the parser goes after
// it, and what `parse` answers when the available bytes run out.

#include <string>

#include "json/JsonTokeniser.h"

class JsonStreamParser;

class JsonStreamParserState {
 public:
  virtual ~JsonStreamParserState() = default;
  JsonStreamParserState(const JsonStreamParserState&) = delete;
  JsonStreamParserState& operator=(const JsonStreamParserState&) = delete;

  static const JsonStreamParserState& sharedInstance();

  virtual bool parserShouldAcceptToken(const JsonStreamParser& parser, JsonToken token) const;
  virtual void parserShouldTransitionTo(JsonStreamParser& parser, JsonToken token) const;
  /// The status `parse` answers at the end of the available bytes.
  virtual int parserShouldReturn(const JsonStreamParser& parser) const;
  virtual bool needKey() const { return false; }
  virtual const std::string& name() const;
  virtual bool isError() const { return false; }

 protected:
  JsonStreamParserState() = default;
};

#define JSON_PARSER_STATE(Class)                                                                  \
  class Class final : public JsonStreamParserState {                                              \
   public:                                                                                        \
    static const Class& sharedInstance();                                                         \
    bool parserShouldAcceptToken(const JsonStreamParser& parser, JsonToken token) const override; \
    void parserShouldTransitionTo(JsonStreamParser& parser, JsonToken token) const override;      \
    int parserShouldReturn(const JsonStreamParser& parser) const override;                        \
    bool needKey() const override;                                                                \
    const std::string& name() const override;                                                     \
    bool isError() const override;                                                                \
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
