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

ErrorPtr misuse(const char* what) { return Error::make(std::string(kPOSIXErrorDomain), EINVAL, what); }

class DataInputStream final : public InputStream {
 public:
  explicit DataInputStream(Data data) : data_(std::move(data)) {}

  bool open() override {
    if (status_ != Status::NotOpen) {
      error_ = misuse("The stream was opened before.");
      return false;
    }
    status_ = Status::Open;
    return true;
  }
  void close() override {
    if (status_ != Status::NotOpen) status_ = Status::Closed;
  }
  long read(uint8_t* buffer, size_t maxLength) override {
    if (status_ != Status::Open && status_ != Status::Reading && status_ != Status::AtEnd) return -1;
    size_t n = std::min(maxLength, data_.size() - offset_);
    if (n > 0) std::memcpy(buffer, data_.bytes() + offset_, n);
    offset_ += n;
    status_ = offset_ == data_.size() ? Status::AtEnd : Status::Reading;
    return static_cast<long>(n);
  }
  bool hasBytesAvailable() const override { return status_ == Status::Open || status_ == Status::Reading; }
  Status status() const override { return status_; }
  ErrorPtr error() const override { return error_; }

 private:
  Data data_;
  size_t offset_ = 0;
  Status status_ = Status::NotOpen;
  ErrorPtr error_;
};

class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(std::string path) : path_(std::move(path)) {}

  bool open() override {
    if (status_ != Status::NotOpen) {
      error_ = misuse("The stream was opened before.");
      return false;
    }
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      error_ = posixError(errno, path_);
      status_ = Status::Error;
      return false;
    }
    status_ = Status::Open;
    return true;
  }
  void close() override {
    fd_.reset();
    if (status_ != Status::NotOpen) status_ = Status::Closed;
  }
  long read(uint8_t* buffer, size_t maxLength) override {
    if (status_ == Status::AtEnd) return 0;
    if (!fd_ || status_ == Status::Error) return -1;
    ssize_t n;
    do {
      n = ::read(fd_.get(), buffer, maxLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = posixError(errno, path_);
      status_ = Status::Error;
      return -1;
    }
    status_ = (n == 0 && maxLength > 0) ? Status::AtEnd : Status::Reading;
    return static_cast<long>(n);
  }
  bool hasBytesAvailable() const override { return status_ == Status::Open || status_ == Status::Reading; }
  Status status() const override { return status_; }
  ErrorPtr error() const override { return error_; }

 private:
  std::string path_;
  UniqueFd fd_;
  Status status_ = Status::NotOpen;
  ErrorPtr error_;
};

}  // namespace

InputStreamPtr InputStream::withData(Data data) { return std::make_shared<DataInputStream>(std::move(data)); }

InputStreamPtr InputStream::withFile(std::string path) { return std::make_shared<FileInputStream>(std::move(path)); }

}  // namespace platform
