#pragma once
// The writer's state machine: eight shared, immutable states that place the
// separators and white space and refuse what may not stand where the writer is.

class JsonStreamWriter;

class JsonStreamWriterState {
 public:
  virtual ~JsonStreamWriterState() = default;
  JsonStreamWriterState(const JsonStreamWriterState&) = delete;
  JsonStreamWriterState& operator=(const JsonStreamWriterState&) = delete;

  static const JsonStreamWriterState& sharedInstance();

  /// True (with the writer's error set) when nothing may be written any more.
  virtual bool isInvalidState(JsonStreamWriter& writer) const;
  /// True (with the writer's error set) when only a key may be written here.
  virtual bool expectingKey(JsonStreamWriter& writer) const;
  virtual void appendSeparator(JsonStreamWriter& writer) const;
  virtual void appendWhitespace(JsonStreamWriter& writer) const;
  virtual void transitionState(JsonStreamWriter& writer) const;

 protected:
  JsonStreamWriterState() = default;
};

class JsonStreamWriterStateStart final : public JsonStreamWriterState {
 public:
  static const JsonStreamWriterStateStart& sharedInstance();
  void transitionState(JsonStreamWriter& writer) const override;
};

class JsonStreamWriterStateComplete final : public JsonStreamWriterState {
 public:
  static const JsonStreamWriterStateComplete& sharedInstance();
  bool isInvalidState(JsonStreamWriter& writer) const override;
};

class JsonStreamWriterStateError final : public JsonStreamWriterState {
 public:
  static const JsonStreamWriterStateError& sharedInstance();
};

class JsonStreamWriterStateObjectStart : public JsonStreamWriterState {
 public:
  static const JsonStreamWriterStateObjectStart& sharedInstance();
  bool expectingKey(JsonStreamWriter& writer) const override;
  void transitionState(JsonStreamWriter& writer) const override;
};

class JsonStreamWriterStateObjectKey final : public JsonStreamWriterStateObjectStart {
 public:
  static const JsonStreamWriterStateObjectKey& sharedInstance();
  void appendSeparator(JsonStreamWriter& writer) const override;
};

class JsonStreamWriterStateObjectValue final : public JsonStreamWriterState {
 public:
  static const JsonStreamWriterStateObjectValue& sharedInstance();
  void appendSeparator(JsonStreamWriter& writer) const override;
  void appendWhitespace(JsonStreamWriter& writer) const override;
  void transitionState(JsonStreamWriter& writer) const override;
};

class JsonStreamWriterStateArrayStart final : public JsonStreamWriterState {
 public:
  static const JsonStreamWriterStateArrayStart& sharedInstance();
  void transitionState(JsonStreamWriter& writer) const override;
};

class JsonStreamWriterStateArrayValue final : public JsonStreamWriterState {
 public:
  static const JsonStreamWriterStateArrayValue& sharedInstance();
  void appendSeparator(JsonStreamWriter& writer) const override;
};
