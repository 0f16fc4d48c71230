#pragma once
// Writes JSON text piece by piece to a delegate. A state machine places the
// separators (and, when asked, line breaks and indentation) and refuses what
// may not stand where the writer is. Texts and numbers are formatted straight
// into the bytes waiting for the delegate.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

class JsonStreamWriter;
class JsonStreamWriterState;

class JsonStreamWriterDelegate {
 public:
  virtual ~JsonStreamWriterDelegate() = default;
  virtual void writerAppendBytes(JsonStreamWriter& writer, const uint8_t* bytes, size_t length) = 0;
};

class JsonStreamWriter {
 public:
  /// Orders two keys: negative, zero or positive.
  using Comparator = std::function<int(std::string_view, std::string_view)>;

  JsonStreamWriter();
  ~JsonStreamWriter();
  JsonStreamWriter(const JsonStreamWriter&) = delete;
  JsonStreamWriter& operator=(const JsonStreamWriter&) = delete;

  bool writeObject(const platform::Dictionary& dictionary);
  bool writeArray(const platform::Array& array);
  bool writeObjectOpen();
  bool writeObjectClose();
  bool writeArrayOpen();
  bool writeArrayClose();
  bool writeNull();
  bool writeBool(bool value);
  /// Dictionaries, arrays, texts, numbers, the null object and objects that
  /// offer a JSON proxy; anything else fails.
  bool writeValue(const platform::Value& value);
  bool writeString(std::string_view text);
  bool writeNumber(const platform::Number& number);

  /// Passes bytes on to the delegate. Bytes are gathered and handed over in
  /// runs, at the latest when the outermost write call returns.
  void appendBytes(const void* bytes, size_t length) {
    if (pending_.size() - pendingLength_ < length) makeRoom(length);
    std::memcpy(pending_.data() + pendingLength_, bytes, length);
    pendingLength_ += length;
    if (calls_ == 0) flush();
  }
  void appendByte(char byte) {
    if (pendingLength_ == pending_.size()) makeRoom(1);
    pending_[pendingLength_++] = byte;
  }

  bool humanReadable() const { return humanReadable_; }
  void setHumanReadable(bool on) { humanReadable_ = on; }
  bool sortKeys() const { return sortKeys_; }
  void setSortKeys(bool on) { sortKeys_ = on; }
  const Comparator& sortKeysComparator() const { return sortKeysComparator_; }
  void setSortKeysComparator(Comparator comparator) { sortKeysComparator_ = std::move(comparator); }
  /// 0 means no limit.
  unsigned long maxDepth() const { return maxDepth_; }
  void setMaxDepth(unsigned long depth) { maxDepth_ = depth; }
  const std::string& error() const { return error_; }
  void setError(std::string error) { error_ = std::move(error); }
  std::weak_ptr<JsonStreamWriterDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<JsonStreamWriterDelegate> delegate) { delegate_ = std::move(delegate); }

  const JsonStreamWriterState& state() const { return *state_; }
  void setState(const JsonStreamWriterState& state) { state_ = &state; }
  const std::vector<const JsonStreamWriterState*>& stateStack() const { return stateStack_; }

  /// A line feed and two spaces for each of `levels`.
  void appendIndentation(size_t levels);

 private:
  class Call;  // marks a public call; the outermost one flushes

  bool writeValue(const platform::Value& value, int proxies);
  /// Writes the text quoted and escaped, as a key or a value; false, with
  /// nothing written, when the text is not UTF-8.
  bool writeText(std::string_view text);
  /// The entries in the order of their keys.
  std::vector<const platform::Dictionary::StoredEntry*> sortedEntries(const platform::Dictionary& dictionary) const;

  // Containers written whole without white space (see the .cpp). These take
  // and answer a cursor into the pending bytes; null means failure, with the
  // pending length set to the bytes that stay. Those marked inline are
  // defined, and used, in the .cpp only.
  char* compactMembers(const platform::Dictionary& dictionary, char* out);
  char* compactMember(const platform::Dictionary::StoredEntry& entry, char* out, bool first,
                      const JsonStreamWriterState& valueState);
  char* compactElements(const platform::Array& array, char* out);
  inline char* compactValue(const platform::Value& value, char* out, char separator, const JsonStreamWriterState& here,
                            int proxies);
  char* compactContainer(const platform::Value& value, char* out, char separator, const JsonStreamWriterState& here,
                         int proxies);
  inline char* compactOpen(char* out, char separator, const JsonStreamWriterState& here,
                           const JsonStreamWriterState& inside, char bracket);
  char* compactClose(char* out, char bracket);
  /// The text quoted and escaped after the separator (0: none), with room for
  /// one byte more; null when the text is not UTF-8, with nothing of it written.
  inline char* putText(char* out, char separator, std::string_view text);
  /// The cursor, with room for `length` bytes after it: the pending bytes
  /// are handed over first when there is not.
  inline char* reserve(char* out, size_t length);
  char* reserveAfterFlush(char* out, size_t length);
  /// Ends a failure in a compact container: keeps the bytes before `out`,
  /// stands at `state`, answers null.
  char* failAt(char* out, const JsonStreamWriterState& state);

  /// Room for `length` more bytes at the end of the pending ones.
  char* room(size_t length) {
    if (pending_.size() - pendingLength_ < length) makeRoom(length);
    return pending_.data() + pendingLength_;
  }
  bool writeOpen(const JsonStreamWriterState& inside, char bracket);
  bool writeClose(char bracket);
  void makeRoom(size_t length);
  void flush();

  bool humanReadable_ = false;
  bool sortKeys_ = false;
  Comparator sortKeysComparator_;
  unsigned long maxDepth_ = 32;
  std::string error_;
  std::weak_ptr<JsonStreamWriterDelegate> delegate_;
  const JsonStreamWriterState* state_;
  std::vector<const JsonStreamWriterState*> stateStack_;

  int calls_ = 0;
  std::vector<char> pending_;
  size_t pendingLength_ = 0;
};

#include "json/JsonStreamWriterState.h"

inline bool JsonStreamWriterState::isInvalidState(JsonStreamWriter& writer) const {
  if (!traits_.closed) return false;
  writer.setError("Stream is closed");
  return true;
}

inline bool JsonStreamWriterState::expectingKey(JsonStreamWriter& writer) const {
  if (!traits_.expectsKey) return false;
  writer.setError("JSON object key must be string");
  return true;
}

inline void JsonStreamWriterState::appendSeparator(JsonStreamWriter& writer) const {
  if (traits_.separator) writer.appendByte(traits_.separator);
}

inline void JsonStreamWriterState::appendWhitespace(JsonStreamWriter& writer) const {
  if (traits_.spaceOnly)
    writer.appendByte(' ');
  else
    writer.appendIndentation(writer.stateStack().size());
}

inline void JsonStreamWriterState::transitionState(JsonStreamWriter& writer) const {
  if (next_) writer.setState(*next_);
}
