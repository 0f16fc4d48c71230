#pragma once
// The file side of one container: the resource saved by the last network
// load ("resource_" + container ID in the tag manager's data directory, one
// resource-with-metadata message) and the default container shipped in the
// main bundle as a resource message file (no extension), a property list or
// a JSON object. Loads and saves run in the background; their outcome
// reaches the load callback on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system/Bundle.h"
#include "tagmanager/TGExpandedResource.h"
#include "tagmanager/TGPMessages.h"

/// Why a load brought nothing.
enum TGLoadFailure : int64_t {
  kTGLoadFailureNotAvailable = 1,  ///< nothing to load: no saved file, or no connection
  kTGLoadFailureIOError = 2,       ///< unreadable file, or an error status other than 404
  kTGLoadFailureServerError = 3,   ///< 404, or no resource in the answer nor in use
};

/// Hears one load: its start, then its message or its failure.
class TGLoadCallback {
 public:
  virtual ~TGLoadCallback() = default;
  virtual void startLoad() = 0;
  virtual void onSuccess(const std::shared_ptr<const google::protobuf::Message>& loaded) = 0;
  virtual void onFailure(int64_t failure) = 0;
};

/// The outcome of a background load: the message, or (with none) the failure.
class TGTypeOrFailure {
 public:
  explicit TGTypeOrFailure(std::shared_ptr<const google::protobuf::Message> type) : type_(std::move(type)) {}
  explicit TGTypeOrFailure(int64_t failure) : failure_(failure) {}
  const std::shared_ptr<const google::protobuf::Message>& type() const { return type_; }
  int64_t failure() const { return failure_; }

 private:
  std::shared_ptr<const google::protobuf::Message> type_;
  int64_t failure_ = 0;
};

class TGResourceStorage {
 public:
  virtual ~TGResourceStorage() = default;
  virtual void loadResourceFromDiskInBackground() = 0;
  virtual void saveResourceToDiskInBackground(std::shared_ptr<const TGPResourceWithMetadata> resource) = 0;
  virtual std::shared_ptr<TGPResource> loadResourceFromContainerFile(const std::string& name) = 0;
  virtual TGExpandedResourcePtr loadExpandedResourceFromJsonFile(const std::string& name) = 0;
  virtual TGExpandedResourcePtr loadExpandedResourceFromPlistFile(const std::string& name) = 0;
  virtual std::shared_ptr<TGLoadCallback> loadCallback() const = 0;
  virtual void setLoadCallback(std::shared_ptr<TGLoadCallback> callback) = 0;
};

class TGResourceStorageImpl : public TGResourceStorage, public std::enable_shared_from_this<TGResourceStorageImpl> {
 public:
  explicit TGResourceStorageImpl(std::string containerId) : containerId_(std::move(containerId)) {}

  void loadResourceFromDiskInBackground() override;
  /// Reads the saved file (on the calling thread), telling the callback it starts.
  TGTypeOrFailure loadResourceFromDisk();

  void saveResourceToDiskInBackground(std::shared_ptr<const TGPResourceWithMetadata> resource) override;
  /// The block, when given, hears on the main thread whether the save worked.
  void saveResourceToDiskInBackground(std::shared_ptr<const TGPResourceWithMetadata> resource,
                                      std::function<void(bool)> resultBlock);
  /// Writes the whole message beside the file and renames it over the file,
  /// so the last good file stays until a complete new one replaces it.
  bool saveResourceToDisk(const TGPResourceWithMetadata& resource);

  std::shared_ptr<TGPResource> loadResourceFromContainerFile(const std::string& name) override;
  TGExpandedResourcePtr loadExpandedResourceFromJsonFile(const std::string& name) override;
  TGExpandedResourcePtr loadExpandedResourceFromPlistFile(const std::string& name) override;

  std::shared_ptr<TGLoadCallback> loadCallback() const override;
  void setLoadCallback(std::shared_ptr<TGLoadCallback> callback) override;

  const std::string& containerId() const { return containerId_; }
  /// Not empty, not "." or "..", and without "/" or NUL: a file name inside
  /// the data directory and the bundle.
  static bool isValidContainerId(std::string_view containerId);
  /// The data directory + "resource_" + the container ID.
  std::string resourceFilename() const;
  /// Library/Application Support/Quorvale/TagManager, made when missing;
  /// raises "UnableToCreateDataDirectory" when it cannot be.
  static std::string dataPath();
  virtual std::shared_ptr<platform::Bundle> mainBundle() const;

 private:
  const std::string containerId_;
  mutable std::mutex mutex_;  // the callback reference only
  std::shared_ptr<TGLoadCallback> loadCallback_;
};
