/*
 * Reads, writes and removes property-list files, with the work on each file name going through a
 * serial queue for that name. The synchronous calls hand a lambda to onFileQueue and wait, so the
 * lambda may fill the caller's locals; the asynchronous write copies what it needs instead. Both
 * kinds of write share one helper that serialises, stores and logs. Queues are found by the name
 * as spelled, so a file must be named the same way throughout for the ordering to hold.
 */
#include "tagmanager/TGPropertyListUtil.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/core/Format.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/text/Path.h"
#include "tagmanager/TGAsyncUtil.h"
#include "tagmanager/TGLog.h"

namespace {

// The serial queue of one file, made on first use and kept for the process
// (the tag manager uses two files).
const platform::DispatchQueuePtr& fileQueue(std::string_view fileName) {
  static std::mutex mutex;
  static std::map<std::string, platform::DispatchQueuePtr, std::less<>> queues;
  // One lock spans lookup and insertion, so two first callers get the same queue. The returned
  // reference outlives the lock because map entries do not move and none is erased.
  std::lock_guard lock(mutex);
  auto it = queues.find(fileName);
  if (it == queues.end()) {
    std::string name(fileName);
    auto queue = platform::DispatchQueue::serial("TGPropertyListUtil." + name);
    it = queues.emplace(std::move(name), std::move(queue)).first;
  }
  return it->second;
}

// Runs `fn` on the file's queue. Where that would wait for the calling
// thread itself (see DispatchQueue::sync), `fn` does not run: logged, and the
// caller answers as for a file it could not use.
void onFileQueue(std::string_view fileName, const char* what, const std::function<void()>& fn) {
  if (!fileQueue(fileName)->syncReentrant(fn))
    TGLog::error(
        platform::format("The plist %@ was not %s: its file is held by the caller of this work", fileName, what));
}

std::string errorText(const platform::ErrorPtr& error) { return error ? error->description() : "(null)"; }

bool write(std::string_view fileName, const platform::Value& data) {
  platform::ErrorPtr error;
  std::optional<platform::Data> bytes =
      platform::PropertyList::write(data, platform::PropertyListFormat::Binary, &error);
  // The list is serialised first, so one that cannot be serialised leaves the existing file
  // untouched; the error is from whichever step failed.
  if (!bytes || !platform::FileManager::writeFile(TGPropertyListUtil::plistFilePath(fileName), *bytes, true, &error)) {
    TGLog::warning(platform::format("Failed to Write property list %@ with error %@", fileName, errorText(error)));
    return false;
  }
  return true;
}

}  // namespace

std::string TGPropertyListUtil::plistFilePath(std::string_view fileName) {
  return platform::appendingPathComponent(platform::Sandbox::documentsDirectory(), fileName);
}

platform::Value TGPropertyListUtil::readPropertyList(std::string_view fileName) {
  // Stays nil when the file is missing or the queue refuses the work.
  platform::Value result;
  onFileQueue(fileName, "read", [&] {
    const std::string path = plistFilePath(fileName);
    std::optional<platform::Data> contents = platform::FileManager::contentsOfFile(path);
    if (!contents) {
      TGLog::debug(platform::format("No plist file: %@ found.", path));
      return;
    }
    platform::PropertyListFormat format{};
    platform::ErrorPtr error;
    result = platform::PropertyList::read(*contents, &format, &error);
    if (result.isNil())
      TGLog::info(platform::format("Error reading plist: %@, format: %lur", errorText(error),
                                   static_cast<unsigned long>(format)));
  });
  return result;
}

bool TGPropertyListUtil::writePropertyList(std::string_view fileName, const platform::Value& data) {
  bool written = false;
  onFileQueue(fileName, "written", [&] { written = write(fileName, data); });
  return written;
}

void TGPropertyListUtil::writePropertyListAsync(std::string_view fileName, platform::Value data) {
  // The caller's view may be gone when this runs, so the lambda owns name and data. It is already
  // on the file's queue and calls write directly; the result is dropped, so a failure shows only
  // as the logged warning.
  TGAsyncUtil::invokeAsync(fileQueue(fileName), [name = std::string(fileName), data = std::move(data)] {
    write(name, data);
    return platform::Value();
  });
}

bool TGPropertyListUtil::removePropertyList(std::string_view fileName) {
  bool removed = false;
  onFileQueue(fileName, "removed", [&] {
    const std::string path = plistFilePath(fileName);
    platform::ErrorPtr error;
    removed = platform::FileManager::removeItem(path, &error);
    // A missing file is not logged but still returns false; a failure without an error object is
    // logged as "(null)".
    if (!removed && (!error || error->code() != platform::kFileNoSuchFileError))
      TGLog::error(platform::format("Error clearing out plist: %@ with error: %@", path, errorText(error)));
  });
  return removed;
}
