#pragma once
// A source of bytes read in order: the body an HTTPReadStream sends with its
// request. Over memory or a file; a wrapper (throttling, counting) derives
// from it and passes the calls on. A stream of its own bytes derives from
// InputStreamBase, which keeps the status and the error and says only how to
// open, read and close the source.
//
// Used on one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

class InputStream;
using InputStreamPtr = std::shared_ptr<InputStream>;

class InputStream {
 public:
  enum class Status { NotOpen, Open, Reading, AtEnd, Closed, Error };

  /// Over the bytes.
  static InputStreamPtr withData(Data data);
  /// Over the file at the path; a file that cannot be opened fails open() with
  /// a POSIX-domain error.
  static InputStreamPtr withFile(std::string path);

  virtual ~InputStream() = default;

  /// Answers false (with error() set) when the stream cannot be opened or was opened before.
  virtual bool open() = 0;
  virtual void close() = 0;
  /// Up to `maxLength` bytes into `buffer`: the count (above 0), 0 at the
  /// end, -1 on an error (see error()).
  virtual long read(uint8_t* buffer, size_t maxLength) = 0;
  /// A read would give bytes (or the end) without waiting.
  virtual bool hasBytesAvailable() const = 0;
  virtual Status status() const = 0;
  virtual ErrorPtr error() const = 0;
};

/// The status and error of a stream over a source of its own. Opening a
/// second time fails with EINVAL (POSIX domain) and leaves the status as it
/// is; a source that cannot be opened, or fails a read, leaves the stream in
/// Error with the error it gave through fail(). Reads answer -1 unless the
/// stream is open, and 0 once at the end: after a read of nothing where bytes
/// were asked for, or once sourceExhausted() holds.
class InputStreamBase : public InputStream {
 public:
  bool open() final;
  void close() final;
  long read(uint8_t* buffer, size_t maxLength) final;
  bool hasBytesAvailable() const final { return status_ == Status::Open || status_ == Status::Reading; }
  Status status() const final { return status_; }
  ErrorPtr error() const final { return error_; }

 protected:
  /// Makes the source ready; false (after fail()) when it cannot be.
  virtual bool openSource() { return true; }
  /// Lets go of what the source holds (also when it never opened).
  virtual void closeSource() {}
  /// Up to `maxLength` bytes into `buffer` (0 at the end), or fail()'s -1.
  virtual long readSource(uint8_t* buffer, size_t maxLength) = 0;
  /// Every byte has been read (known without a read of nothing).
  virtual bool sourceExhausted() const { return false; }
  /// Sets the error; answers -1 for readSource to give back.
  long fail(ErrorPtr error);

 private:
  Status status_ = Status::NotOpen;
  ErrorPtr error_;
};

}  // namespace platform
