/*
 * Serves byte streams from memory or a file behind one state machine. The public calls sit in the
 * base class, which checks the status, calls the source's private hook and sets the next status
 * from what the hook answers. A source reports a failure through fail(), which stores the error,
 * while the base moves the status to Error. A stream goes from open through reads to its end or an
 * error, and cannot be opened twice.
 */
#include "platform/net/InputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/UniqueFd.h"
#include "platform/files/FileManager.h"

namespace platform {

namespace {

ErrorPtr posixError(int err, const std::string& path) {
  return Error::make(std::string(kPOSIXErrorDomain), err,
                     Dictionary{{std::string(Error::kLocalizedDescriptionKey), Value(std::string(std::strerror(err)))},
                                {std::string(FileManager::kFilePathKey), Value(path)}});
}

class DataInputStream final : public InputStreamBase {
 public:
  explicit DataInputStream(Data data) : data_(std::move(data)) {}

 private:
  long readSource(uint8_t* buffer, size_t maxLength) override {
    // The offset never passes the size, so the subtraction cannot wrap; at the end n is 0 and
    // nothing is copied.
    size_t n = std::min(maxLength, data_.size() - offset_);
    if (n > 0) std::memcpy(buffer, data_.bytes() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
  }
  bool sourceExhausted() const override { return offset_ == data_.size(); }

  Data data_;
  size_t offset_ = 0;
};

class FileInputStream final : public InputStreamBase {
 public:
  explicit FileInputStream(std::string path) : path_(std::move(path)) {}

 private:
  bool openSource() override {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_) return true;
    fail(posixError(errno, path_));
    return false;
  }
  void closeSource() override { fd_.reset(); }
  long readSource(uint8_t* buffer, size_t maxLength) override {
    ssize_t n;
    // A signal can interrupt the read before any byte arrives, which is no failure of the file, so
    // it is tried again.
    do {
      n = ::read(fd_.get(), buffer, maxLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(posixError(errno, path_));
    return static_cast<long>(n);
  }

  std::string path_;
  UniqueFd fd_;
};

}  // namespace

bool InputStreamBase::open() {
  if (status_ != Status::NotOpen) {
    error_ = Error::make(std::string(kPOSIXErrorDomain), EINVAL, "The stream was opened before.");
    return false;
  }
  if (!openSource()) {
    status_ = Status::Error;
    return false;
  }
  status_ = Status::Open;
  return true;
}

void InputStreamBase::close() {
  // A stream that was never opened stays NotOpen, so open() still works after this.
  closeSource();
  if (status_ != Status::NotOpen) status_ = Status::Closed;
}

long InputStreamBase::read(uint8_t* buffer, size_t maxLength) {
  if (status_ == Status::AtEnd) return 0;
  if (status_ != Status::Open && status_ != Status::Reading) return -1;
  long n = readSource(buffer, maxLength);
  if (n < 0) {
    status_ = Status::Error;
    return -1;
  }
  // Ten bytes in memory read with room for ten give 10 and AtEnd at once; a file reaches AtEnd
  // only on a further read that gives 0.
  status_ = (n == 0 && maxLength > 0) || sourceExhausted() ? Status::AtEnd : Status::Reading;
  return n;
}

long InputStreamBase::fail(ErrorPtr error) {
  error_ = std::move(error);
  return -1;
}

InputStreamPtr InputStream::withData(Data data) { return std::make_shared<DataInputStream>(std::move(data)); }

InputStreamPtr InputStream::withFile(std::string path) { return std::make_shared<FileInputStream>(std::move(path)); }

}  // namespace platform
