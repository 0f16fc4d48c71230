#pragma once
// A source of bytes read in order: the body an HTTPReadStream sends with its
// request. Over memory or a file; a wrapper (throttling, counting) derives
// from it and passes the calls on.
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

}  // namespace platform
