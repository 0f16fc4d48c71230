#pragma once
// The writer's state machine: eight shared, immutable states that place the
// separators and white space and refuse what may not stand where the writer
// is. Each state's answers are held as data, so the writer asks them without
// a call through a table of virtual functions for every value.

#include <cstdint>

class JsonStreamWriter;

class JsonStreamWriterState {
 public:
  JsonStreamWriterState(const JsonStreamWriterState&) = delete;
  JsonStreamWriterState& operator=(const JsonStreamWriterState&) = delete;

  /// The base state: refuses nothing, writes no separator, goes nowhere.
  static const JsonStreamWriterState& sharedInstance();

  /// True (with the writer's error set) when nothing may be written any more.
  inline bool isInvalidState(JsonStreamWriter& writer) const;
  /// True (with the writer's error set) when only a key may be written here.
  inline bool expectingKey(JsonStreamWriter& writer) const;
  inline void appendSeparator(JsonStreamWriter& writer) const;
  /// A line feed and two spaces for each state on the writer's stack, or for
  /// an object value one space.
  inline void appendWhitespace(JsonStreamWriter& writer) const;
  inline void transitionState(JsonStreamWriter& writer) const;
  /// Whether the container the writer is in may end here with the bracket.
  bool canClose(char bracket) const { return traits_.closes == bracket; }

 protected:
  struct Traits {
    char separator = 0;  // 0: none
    bool closed = false;
    bool expectsKey = false;
    bool spaceOnly = false;
    char closes = 0;  // the bracket that may end the container here; 0: none
  };
  explicit JsonStreamWriterState(const Traits& traits) : traits_(traits) {}

 private:
  friend struct JsonStreamWriterStates;
  Traits traits_;
  const JsonStreamWriterState* next_ = nullptr;  // after a value; none: stays
};

#define JSON_WRITER_STATE(Class)                                            \
  class Class final : public JsonStreamWriterState {                        \
   public:                                                                  \
    static const Class& sharedInstance();                                   \
                                                                            \
   private:                                                                 \
    friend struct JsonStreamWriterStates;                                   \
    explicit Class(const Traits& traits) : JsonStreamWriterState(traits) {} \
  };

JSON_WRITER_STATE(JsonStreamWriterStateStart)
JSON_WRITER_STATE(JsonStreamWriterStateComplete)
JSON_WRITER_STATE(JsonStreamWriterStateError)
JSON_WRITER_STATE(JsonStreamWriterStateObjectStart)
JSON_WRITER_STATE(JsonStreamWriterStateObjectKey)
JSON_WRITER_STATE(JsonStreamWriterStateObjectValue)
JSON_WRITER_STATE(JsonStreamWriterStateArrayStart)
JSON_WRITER_STATE(JsonStreamWriterStateArrayValue)

#undef JSON_WRITER_STATE
