#pragma once
// The client's folders in the application's Caches folder:
//
//   <Caches>/com.vigil/begin      running transactions, one file each
//   <Caches>/com.vigil/normal     finished transactions waiting for a report
//   <Caches>/com.vigil/send       reports waiting for upload
//   <Caches>/com.vigil/sent       reports whose upload has started
//   <Caches>/com.vigil/<store>    the breadcrumb journals, one folder per store
//
// Folders are made (with their parents) when the tree is made; errors in
// making, moving or removing are not reported beyond the answer. Thread-safe.
//
//   auto tree = CRDirectoryTree::sharedInstance();
//   std::string begin = tree->beginDirectory();

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class CRDirectoryTree {
 public:
  static constexpr std::string_view kRootComponent = "/com.vigil";

  /// The tree in the sandbox's Caches folder, made on first use.
  static std::shared_ptr<CRDirectoryTree> sharedInstance();

  /// A tree below `cachesDirectory`; without one the tree has no root.
  explicit CRDirectoryTree(std::optional<std::string> cachesDirectory);

  /// Empty when there is no root.
  std::string rootDirectory() const;
  std::string beginDirectory() const;
  std::string normalDirectory() const;
  std::string sendDirectory() const;
  std::string sentDirectory() const;

  /// root + "/" + relative path. Without a root: kCRInternalInconsistencyException
  /// "rootDirectory should have been set by initFileSystem".
  std::string absolutePath(std::string_view relativePath) const;
  /// The absolute path, after making the folder when it is missing.
  std::string createDirectory(std::string_view relativePath) const;

  static bool moveItemAtPath(const std::string& from, const std::string& to);
  static bool removeItemAtPath(const std::string& path);
  /// Moves every entry of `from` (depth first, in name order) to the same
  /// name in `to`.
  static void moveItemsFrom(const std::string& from, const std::string& to);

  /// Removes the whole root and makes the tree again, empty.
  void reset();

 private:
  void initFileSystem();

  const std::optional<std::string> caches_;
  mutable std::recursive_mutex mutex_;
  std::string root_;
};
