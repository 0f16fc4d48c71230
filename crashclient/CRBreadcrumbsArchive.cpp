/*
 * Holds typed crumbs in memory and, when journaling, appends each one to a pair of rotating files.
 * An added crumb goes into the list, raises breadcrumbCount_, and is then encoded and written;
 * that count alone decides when the files rotate and which one is open. Reading goes the other
 * way: both files are parsed, the list is emptied, and the files are kept or rewritten so that the
 * count matches their records again. The public methods that touch this state take mutex_, and the
 * private helpers rely on it being held.
 */
#include "crashclient/CRBreadcrumbsArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "crashclient/CRHelpers.h"
#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"

namespace {

// write may take only part of the bytes or be interrupted by a signal, so it is repeated until
// nothing is left; a result of 0 counts as failure, which avoids looping forever.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

CRBreadcrumbsArchive::CRBreadcrumbsArchive(std::string name, uint32_t maxBreadcrumbCount, std::string_view purpose,
                                           std::shared_ptr<CRDirectoryTree> tree, platform::ClockPtr clock)
    : name_(std::move(name)), max_(maxBreadcrumbCount), clock_(std::move(clock)) {
  if (purpose != kJournalPurpose || !tree) return;
  tree_ = std::move(tree);
  nameDirectory_ = tree_->createDirectory(name_);
  path0_ = nameDirectory_ + "/0.dat";
  path1_ = nameDirectory_ + "/1.dat";
  // Must be set before readBreadcrumbs, which returns at once without a journal. The read also
  // sets breadcrumbCount_ from the records found, so new crumbs continue the existing files.
  hasJournal_ = true;
  readBreadcrumbs();
}

CRBreadcrumbsArchive::~CRBreadcrumbsArchive() = default;

void CRBreadcrumbsArchive::addBreadcrumb(uint32_t type, const platform::Value& object) {
  addBreadcrumb(type, object, timestamp_string_from_date(clock_->date()));
}

void CRBreadcrumbsArchive::addBreadcrumb(uint32_t type, const platform::Value& object, const std::string& timestamp) {
  if (type == 0 && !object.isNil())
    throw platform::NamedException(std::string(kCRInternalInconsistencyException), "Expecting object==nil");
  if (type != 0 && object.isNil())
    throw platform::NamedException(std::string(kCRInternalInconsistencyException), "Expecting object!=nil");
  platform::Value crumb = type == 0 ? platform::Value(platform::Array{timestamp, type})
                                    : platform::Value(platform::Array{timestamp, type, object});
  std::lock_guard lock(mutex_);
  addBreadcrumbToArray(crumb);
  // Raised before the file work, because the rotation and the choice of file both take this as the
  // number of the crumb being written.
  ++breadcrumbCount_;
  if (hasJournal_) addBreadcrumbToFile(crumb);
}

void CRBreadcrumbsArchive::addBreadcrumbToArray(const platform::Value& crumb) {
  // The list may grow to twice max_, although recentBreadcrumbs answers only the last max_.
  const size_t limit = 2 * static_cast<size_t>(max_);
  if (breadcrumbs_.size() >= limit) {
    // At 200 crumbs with max_ 100 this drops 200 - 200 + 1 = 1. The min matters when max_ is 0:
    // the list is empty at the first crumb, and nothing can be erased.
    size_t drop = std::min(breadcrumbs_.size(), breadcrumbs_.size() - limit + 1);
    breadcrumbs_.erase(breadcrumbs_.begin(), breadcrumbs_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  breadcrumbs_.push_back(crumb);
}

bool CRBreadcrumbsArchive::encodeRecord(const platform::Value& crumb, std::string& out) {
  std::optional<std::string> json = json_string_from_object(crumb);
  if (!json || json->size() > kMaxRecordBytes) return false;
  // The size check above makes this narrowing exact: kMaxRecordBytes is the largest value a
  // uint16_t holds.
  auto length = static_cast<uint16_t>(json->size());
  char header[2];
  std::memcpy(header, &length, sizeof header);
  out.append(header, sizeof header);
  out.append(*json);
  return true;
}

void CRBreadcrumbsArchive::addBreadcrumbToFile(const platform::Value& crumb) {
  record_.clear();
  // Encoded before any file is touched, so a crumb that cannot be stored neither rotates nor opens
  // a file.
  if (!encodeRecord(crumb, record_)) {
    platform::logLine("[Vigil] warn: breadcrumb too large for the journal; kept in memory only");
    return;
  }
  addBreadcrumbShuffleFiles();
  if (!addBreadcrumbOpenFile()) return;
  appendRecords(record_);
}

void CRBreadcrumbsArchive::addBreadcrumbShuffleFiles() {
  const uint64_t period = std::max<uint32_t>(max_, 1);
  // With max_ 100, crumb 101 finds no "1.dat" to rename and simply starts one; crumb 201 moves
  // crumbs 101 to 200 into "0.dat", replacing 1 to 100. Crumb 1 is excluded, having nothing before
  // it.
  if (breadcrumbCount_ % period != 1 || breadcrumbCount_ <= 1) return;
  // An open descriptor follows its file through a rename, so without closing it new crumbs would
  // go on into what is now "0.dat".
  closeFile();
  // The rename replaces "0.dat" in one step, so a crash here leaves either
  // the old pair or the shifted one.
  if (platform::FileManager::fileExists(path1_)) (void)std::rename(path1_.c_str(), path0_.c_str());
}

bool CRBreadcrumbsArchive::addBreadcrumbOpenFile() {
  // The descriptor stays open between crumbs; a rotation, a failed append, a read or a clear
  // closes it, and the next crumb opens the file its number calls for.
  if (file_) return true;
  return openFile(breadcrumbCount_ > max_ ? path1_ : path0_);
}

bool CRBreadcrumbsArchive::openFile(const std::string& path) {
  closeFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  platform::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  // The length before any append is the point that appendRecords cuts back to when a write fails.
  fileSize_ = static_cast<uint64_t>(info.st_size);
  file_ = std::move(file);
  return true;
}

void CRBreadcrumbsArchive::closeFile() {
  file_.reset();
  fileSize_ = 0;
}

bool CRBreadcrumbsArchive::appendRecords(std::string_view bytes) {
  if (!file_) return false;
  // fileSize_ advances only after both the write and the fsync succeed, so it marks the end of the
  // last record known to be stored.
  if (writeAll(file_.get(), bytes) && ::fsync(file_.get()) == 0) {
    fileSize_ += bytes.size();
    return true;
  }
  // A full disk or an I/O error: cut the partial record off, so that the
  // records written after it later stay readable.
  (void)::ftruncate(file_.get(), static_cast<off_t>(fileSize_));
  closeFile();
  return false;
}

platform::Array CRBreadcrumbsArchive::recentBreadcrumbs() const {
  std::lock_guard lock(mutex_);
  size_t skip = breadcrumbs_.size() > max_ ? breadcrumbs_.size() - max_ : 0;
  return platform::Array(
      std::vector<platform::Value>(breadcrumbs_.begin() + static_cast<std::ptrdiff_t>(skip), breadcrumbs_.end()));
}

bool CRBreadcrumbsArchive::isPlausibleBreadcrumb(const platform::Value& crumb) {
  const platform::Array* array = crumb.asArray();
  if (!array || (array->size() != 2 && array->size() != 3)) return false;
  return (*array)[0].isString() && (*array)[1].isNumber();
}

bool CRBreadcrumbsArchive::readBreadcrumbsFromFile(const std::string& path, std::vector<platform::Value>& into) const {
  std::optional<platform::Data> data = platform::FileManager::contentsOfFile(path);
  // A missing file is a normal empty journal and answers true; one that exists but cannot be read
  // answers false, which leads to a rewrite.
  if (!data) return !platform::FileManager::fileExists(path);
  std::string_view bytes = data->view();
  // The newest `max` records of the file.
  std::deque<platform::Value> kept;
  size_t offset = 0, records = 0;
  // offset never passes the end, because a record's length is checked before it is added; the
  // unsigned subtraction therefore cannot wrap.
  while (bytes.size() - offset >= 2) {
    uint16_t length = 0;
    std::memcpy(&length, bytes.data() + offset, sizeof length);
    if (length > bytes.size() - offset - 2) break;  // torn record
    platform::Value crumb = json_object_from_data(bytes.substr(offset + 2, length));
    if (!isPlausibleBreadcrumb(crumb)) break;
    kept.push_back(std::move(crumb));
    // Counts every good record, including those pop_front discards. With max_ 100, a file of 130
    // records yields the newest 100 but answers false, so it gets compacted.
    ++records;
    if (kept.size() > max_) kept.pop_front();
    offset += 2 + static_cast<size_t>(length);
  }
  into.insert(into.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return offset == bytes.size() && records <= max_;
}

platform::Array CRBreadcrumbsArchive::readBreadcrumbs() {
  std::lock_guard lock(mutex_);
  if (!hasJournal_) return {};
  closeFile();
  std::vector<platform::Value> read;
  bool compact = readBreadcrumbsFromFile(path0_, read);
  const size_t first = read.size();
  // The call stands left of && so that the second file is read even when the first was not
  // compact.
  compact = readBreadcrumbsFromFile(path1_, read) && compact;
  const size_t second = read.size() - first;
  // Already as compaction would write them: a full first file before any second one.
  if (compact && (second == 0 || first == std::max<size_t>(max_, 1))) {
    keepCompactFiles(read.size(), second > 0);
  } else {
    breadcrumbs_.assign(read.begin(), read.end());
    breadcrumbCount_ = read.size();
    saveBreadcrumbs();
  }
  return platform::Array(std::move(read));
}

void CRBreadcrumbsArchive::keepCompactFiles(size_t count, bool secondHasRecords) {
  breadcrumbs_.clear();
  breadcrumbCount_ = count;
  // An empty second file would replace the first at the next rotation.
  if (!secondHasRecords && platform::FileManager::fileExists(path1_)) platform::FileManager::removeItem(path1_);
}

// Expects the list to hold what was just read, and moves it out, so the list is empty afterwards.
// Exceptions are reported here and do not reach the constructor or the reader.
void CRBreadcrumbsArchive::saveBreadcrumbs() {
  try {
    closeFile();
    platform::FileManager::removeItem(path0_);
    platform::FileManager::removeItem(path1_);
    std::deque<platform::Value> crumbs;
    crumbs.swap(breadcrumbs_);
    breadcrumbCount_ = 0;
    // Every file at most `max` records: the oldest batch to "0.dat", the
    // rest to "1.dat", each forced to storage once; the count goes on from
    // there, so rotation continues as if the crumbs had just been added.
    const size_t limit = std::max<size_t>(2 * static_cast<size_t>(max_), 1);
    if (crumbs.size() > limit) crumbs.erase(crumbs.begin(), crumbs.end() - static_cast<std::ptrdiff_t>(limit));
    std::string batch;
    bool second = false;
    for (const platform::Value& crumb : crumbs) {
      // Example: 150 crumbs with max_ 100 write 100 to "0.dat" at this point and the other 50 to
      // "1.dat" after the loop. The count ends at 150, so the next crumb, 151, is appended to
      // "1.dat".
      if (!second && breadcrumbCount_ >= std::max<uint32_t>(max_, 1)) {
        if (!batch.empty() && openFile(path0_)) appendRecords(batch);
        closeFile();
        batch.clear();
        second = true;
      }
      // Only encoded crumbs are counted, since the count stands for records and not for list
      // entries.
      if (encodeRecord(crumb, batch)) ++breadcrumbCount_;
    }
    if (!crumbs.empty() && openFile(second ? path1_ : path0_)) appendRecords(batch);
  } catch (...) {
    cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
  }
}

void CRBreadcrumbsArchive::clearBreadcrumbs() {
  std::lock_guard lock(mutex_);
  breadcrumbs_.clear();
  // Back at 0, the next crumb is number 1 and starts a new "0.dat".
  breadcrumbCount_ = 0;
  if (!hasJournal_) return;
  closeFile();
  platform::FileManager::removeItem(path0_);
  platform::FileManager::removeItem(path1_);
}

// After a read this is the number of records in the files, not 0, and it grows from there.
uint64_t CRBreadcrumbsArchive::breadcrumbCount() const {
  std::lock_guard lock(mutex_);
  return breadcrumbCount_;
}

size_t CRBreadcrumbsArchive::getBreadcrumbCount() const {
  std::lock_guard lock(mutex_);
  return breadcrumbs_.size();
}
