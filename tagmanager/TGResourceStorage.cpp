/*
 * Reads and writes a container's resource: the saved copy under the library directory, and
 * defaults held in the app bundle as binary, plist or JSON files. The background methods hand two
 * blocks to TGAsyncUtil::invokeAsync, one for the file work and one that passes the outcome to the
 * load callback or the result block. The readers check the name before looking for a file, and
 * data that cannot be used becomes a failure code or a null pointer instead of a half-filled
 * message. The bundle readers work on the calling thread and do not involve the load callback.
 */
#include "tagmanager/TGResourceStorage.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/JsonParser.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/text/Path.h"
#include "tagmanager/TGAsyncUtil.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGPreviewManager.h"
#include "tagmanager/TGSerialization.h"
#include "tagmanager/internal/TGExceptionDescription.h"

namespace {

// Why a message read from bytes is refused: nothing when it is complete.
enum class ParseOutcome { Complete, Incomplete, Unreadable };

ParseOutcome parseMessage(google::protobuf::Message& message, const platform::Data& data) {
  // The protobuf call takes an int length; a larger size would turn into a wrong or negative one
  // in the cast.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return ParseOutcome::Unreadable;
  // The partial parse accepts messages that lack required fields, and IsInitialized then tells
  // them from malformed bytes. A plain parse would fail alike for both, and the log could not say
  // which it was.
  if (!message.ParsePartialFromArray(data.bytes(), static_cast<int>(data.size()))) return ParseOutcome::Unreadable;
  return message.IsInitialized() ? ParseOutcome::Complete : ParseOutcome::Incomplete;
}

}  // namespace

// The name becomes part of a path, so "a/b" or ".." could lead to another directory, and a NUL
// could cut the path short. The explicit length 2 is needed because a view built from the literal
// alone would end before the NUL.
bool TGResourceStorageImpl::isValidContainerId(std::string_view containerId) {
  return !containerId.empty() && containerId != "." && containerId != ".." &&
         containerId.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::shared_ptr<TGLoadCallback> TGResourceStorageImpl::loadCallback() const {
  std::lock_guard lock(mutex_);
  return loadCallback_;
}

void TGResourceStorageImpl::setLoadCallback(std::shared_ptr<TGLoadCallback> callback) {
  std::lock_guard lock(mutex_);
  loadCallback_ = std::move(callback);
}

void TGResourceStorageImpl::loadResourceFromDiskInBackground() {
  auto self = shared_from_this();
  // The work block returns a platform::Value, so the typed outcome travels to the second block
  // through this shared slot. Both blocks hold self, which keeps the storage alive until they are
  // done.
  auto outcome = std::make_shared<std::optional<TGTypeOrFailure>>();
  TGAsyncUtil::invokeAsync(
      [self, outcome] {
        outcome->emplace(self->loadResourceFromDisk());
        return platform::Value();
      },
      [self, outcome](const platform::Value&) {
        // Read at delivery, not at the start: a callback replaced in the meantime gets the result,
        // and one that was cleared gets nothing.
        auto callback = self->loadCallback();
        if (!callback || !outcome->has_value()) return;
        if ((*outcome)->type())
          callback->onSuccess((*outcome)->type());
        else
          callback->onFailure((*outcome)->failure());
      });
}

TGTypeOrFailure TGResourceStorageImpl::loadResourceFromDisk() {
  // The start is announced before any check, so a load that is refused right away is still heard
  // as begun and then failed.
  if (auto callback = loadCallback()) callback->startLoad();
  // A preview must not be covered by an older saved resource, so the file is reported as not
  // available without being opened.
  if (TGPreviewManager::instance()->isPreviewingContainer(containerId_))
    return TGTypeOrFailure(kTGLoadFailureNotAvailable);
  if (!isValidContainerId(containerId_)) return TGTypeOrFailure(kTGLoadFailureNotAvailable);
  std::optional<platform::Data> data;
  try {
    // resourceFilename throws when the data directory cannot be made; the catch treats that like a
    // missing file, so the caller sees one kind of failure.
    data = platform::FileManager::contentsOfFile(resourceFilename());
  } catch (...) {
    data.reset();
  }
  // A missing file is normal before the first save, hence a debug line and not a warning.
  if (!data) {
    TGLog::debug("Resource not on disk");
    return TGTypeOrFailure(kTGLoadFailureNotAvailable);
  }
  auto message = std::make_shared<TGPResourceWithMetadata>();
  switch (parseMessage(*message, *data)) {
    case ParseOutcome::Complete:
      return TGTypeOrFailure(std::shared_ptr<const google::protobuf::Message>(std::move(message)));
    case ParseOutcome::Incomplete:
      TGLog::warning("Resource from disk not initialized.");
      // Both kinds of bad content give the same failure code; only the log tells an incomplete
      // message from unreadable bytes.
      return TGTypeOrFailure(kTGLoadFailureIOError);
    case ParseOutcome::Unreadable: break;
  }
  TGLog::warning("Error reading resource from disk" + std::string("the bytes are not a saved resource"));
  return TGTypeOrFailure(kTGLoadFailureIOError);
}

void TGResourceStorageImpl::saveResourceToDiskInBackground(std::shared_ptr<const TGPResourceWithMetadata> resource) {
  saveResourceToDiskInBackground(std::move(resource), {});
}

void TGResourceStorageImpl::saveResourceToDiskInBackground(std::shared_ptr<const TGPResourceWithMetadata> resource,
                                                           std::function<void(bool)> resultBlock) {
  // A null resource starts no work, and the result block is not called.
  if (!resource) return;
  auto self = shared_from_this();
  TGAsyncUtil::ResultBlock block;
  // The wrapper unpacks the Value that the work block returns into the plain bool the caller
  // expects; without a result block it stays empty.
  if (resultBlock)
    block = [resultBlock = std::move(resultBlock)](const platform::Value& saved) { resultBlock(saved.boolValue()); };
  TGAsyncUtil::invokeAsync(
      [self, resource = std::move(resource)] { return platform::Value(self->saveResourceToDisk(*resource)); },
      std::move(block));
}

bool TGResourceStorageImpl::saveResourceToDisk(const TGPResourceWithMetadata& resource) {
  // Checked before resourceFilename, so a refused name does not even create the data directory.
  if (!isValidContainerId(containerId_)) return false;
  std::string bytes;
  platform::ErrorPtr error;
  std::string path;
  try {
    path = resourceFilename();
  } catch (const platform::NamedException&) {
    // The data directory cannot be made (logged): the save fails like a write.
  }
  // The order matters: an empty path marks a directory that could not be made, and serializing
  // fails on missing required fields, so writeFile runs only with a real path and complete bytes.
  if (path.empty() || !resource.SerializeToString(&bytes) ||
      !platform::FileManager::writeFile(path, std::string_view(bytes), true, &error)) {
    // The temporary file goes with the failure; the last good file stays.
    TGLog::warning("Error writing resource to disk. Removing resource from disk.");
    return false;
  }
  return true;
}

// Not a pure getter: dataPath creates the directory when needed and may throw, so callers need a
// catch. Container "abc" gives a file named "resource_abc".
std::string TGResourceStorageImpl::resourceFilename() const {
  return platform::appendingPathComponent(dataPath(), "resource_" + containerId_);
}

std::string TGResourceStorageImpl::dataPath() {
  std::string path = platform::Sandbox::libraryDirectory();
  for (const char* component : {"Application Support", "Quorvale", "TagManager"})
    path = platform::appendingPathComponent(path, component);
  if (platform::FileManager::isDirectory(path)) return path;
  platform::ErrorPtr error;
  // Creation can fail because another thread made the directory after the first check, so a
  // directory that exists by now counts as success.
  if (!platform::FileManager::createDirectory(path, true, &error) && !platform::FileManager::isDirectory(path)) {
    TGLog::error("Create directory error: " + (error ? error->description() : std::string("unknown error")));
    throw platform::NamedException("UnableToCreateDataDirectory", "");
  }
  return path;
}

std::shared_ptr<platform::Bundle> TGResourceStorageImpl::mainBundle() const { return platform::Bundle::mainBundle(); }

std::shared_ptr<TGPResource> TGResourceStorageImpl::loadResourceFromContainerFile(const std::string& name) {
  auto bundle = mainBundle();
  std::optional<std::string> path;
  // The empty extension means that the binary file is looked up under the bare name, unlike the
  // plist and JSON readers, which add theirs.
  if (bundle && isValidContainerId(name)) path = bundle->pathForResource(name, "");
  if (!path) {
    TGLog::warning(platform::format("Cannot find binary resource file '%@'.", name));
    return nullptr;
  }
  TGLog::verbose("Loading default container from " + name);
  auto resource = std::make_shared<TGPResource>();
  std::optional<platform::Data> data = platform::FileManager::contentsOfFile(*path);
  if (!data) {
    TGLog::warning("Error reading resource from binary container file: the file cannot be read");
    return nullptr;
  }
  // Only a complete message is returned; with a required field missing the caller gets nullptr, as
  // it does for unreadable bytes.
  switch (parseMessage(*resource, *data)) {
    case ParseOutcome::Complete: return resource;
    case ParseOutcome::Incomplete: TGLog::warning("Resource from container not initialized."); return nullptr;
    case ParseOutcome::Unreadable: break;
  }
  TGLog::warning("Error reading resource from binary container file: the bytes are not a resource");
  return nullptr;
}

TGExpandedResourcePtr TGResourceStorageImpl::loadExpandedResourceFromPlistFile(const std::string& name) {
  auto bundle = mainBundle();
  std::optional<std::string> path;
  if (bundle && isValidContainerId(name)) path = bundle->pathForResource(name, "plist");
  if (!path) {
    TGLog::warning(platform::format("Cannot find resource file '%@.plist'.", name));
    return nullptr;
  }
  TGLog::verbose(platform::format("loading default container from %@.plist", name));
  // Reading, parsing and expanding all sit inside the try, so an exception from any of them ends
  // as a warning and a null result, not in the caller.
  try {
    std::optional<platform::Data> data = platform::FileManager::contentsOfFile(*path);
    // An unreadable file becomes an empty Value, which then fails the dictionary check, so both
    // cases share one warning.
    platform::Value object = data ? platform::PropertyList::read(*data) : platform::Value();
    if (!object.isDictionary()) {
      TGLog::warning("Error reading resource from plist file: the file holds no dictionary");
      return nullptr;
    }
    return TGSerialization::expandedResourceFromDeserializedObject(object);
  } catch (...) {
    TGLog::warning("Error reading resource from plist file: " + TGExceptionDescription(std::current_exception()));
    return nullptr;
  }
}

TGExpandedResourcePtr TGResourceStorageImpl::loadExpandedResourceFromJsonFile(const std::string& name) {
  auto bundle = mainBundle();
  std::optional<std::string> path;
  if (bundle && isValidContainerId(name)) path = bundle->pathForResource(name, "json");
  if (!path) {
    TGLog::warning(platform::format("Cannot find resource file '%@.json'.", name));
    return nullptr;
  }
  TGLog::verbose(platform::format("loading default container from %@.json", name));
  try {
    std::optional<platform::Data> data = platform::FileManager::contentsOfFile(*path);
    if (!data) {
      TGLog::warning("Error reading resource from json file: the file cannot be read");
      return nullptr;
    }
    // The parser takes arrays and objects only at the top: a bare value is
    // read as the one item of a list.
    std::string wrapped;
    // Room for the file's bytes and the two brackets, so the appends need no second allocation.
    wrapped.reserve(data->size() + 2);
    wrapped.append("[").append(data->view()).append("]");
    JsonParser parser;
    const platform::Value list = parser.objectWithString(std::string_view(wrapped));
    // Exactly one item must come back. A file holding {"a":1} is read as [{"a":1}] and passes, an
    // empty file gives [] with no item, and 1,2 gives [1,2] with two; the last two are refused.
    if (!list.isArray() || list.asArray()->size() != 1) {
      TGLog::warning("Error reading resource from json file: the file holds no JSON value");
      return nullptr;
    }
    const platform::Value& object = list[size_t{0}];
    TGLog::verbose(object.description());
    return TGSerialization::expandedResourceFromDeserializedObject(object);
  } catch (...) {
    TGLog::warning("Error reading resource from json file: " + TGExceptionDescription(std::current_exception()));
    return nullptr;
  }
}
