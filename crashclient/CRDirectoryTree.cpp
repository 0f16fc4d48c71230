/*
 * Creates the client's folders below the Caches path and turns relative names into absolute paths.
 * The constructor runs initFileSystem, which has to set root_ before it makes the subfolders,
 * because createDirectory and the named folder getters go through absolutePath, and that throws
 * while root_ is empty. The mutex guards root_; the static move and remove functions work on
 * whatever paths they are given and take no lock.
 */
#include "crashclient/CRDirectoryTree.h"

#include <vector>

#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Error.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"

namespace {

constexpr const char* kSubdirectories[] = {"begin", "normal", "send", "sent"};

// Entries below `folder`, relative to it, each folder before its contents.
void collectEntries(const std::string& folder, const std::string& prefix, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> names = platform::FileManager::contentsOfDirectory(folder);
  // A folder that cannot be listed adds no entries, so moveItemsFrom then moves nothing.
  if (!names) return;
  for (const std::string& name : *names) {
    // The slash goes in only below the top level: "a" holding "b" yields "a" and "a/b".
    std::string relative = prefix;
    if (!relative.empty()) relative += '/';
    relative += name;
    out.push_back(relative);
    std::string full = folder;
    full += '/';
    full += name;
    if (platform::FileManager::isDirectory(full)) collectEntries(full, relative, out);
  }
}

}  // namespace

std::shared_ptr<CRDirectoryTree> CRDirectoryTree::sharedInstance() {
  static const std::shared_ptr<CRDirectoryTree> tree =
      std::make_shared<CRDirectoryTree>(platform::Sandbox::cachesDirectory());
  return tree;
}

CRDirectoryTree::CRDirectoryTree(std::optional<std::string> cachesDirectory) : caches_(std::move(cachesDirectory)) {
  initFileSystem();
}

void CRDirectoryTree::initFileSystem() {
  // The mutex must be recursive: reset() calls this while holding it, and createDirectory locks it
  // again through absolutePath.
  std::lock_guard lock(mutex_);
  root_.clear();
  if (!caches_ || caches_->empty()) return;
  // kRootComponent brings its own slash, so "/x/Caches" becomes "/x/Caches/com.vigil".
  root_ = *caches_ + std::string(kRootComponent);
  platform::FileManager::createDirectory(root_, true);
  for (const char* name : kSubdirectories) createDirectory(name);
}

std::string CRDirectoryTree::rootDirectory() const {
  std::lock_guard lock(mutex_);
  return root_;
}

std::string CRDirectoryTree::beginDirectory() const { return absolutePath("begin"); }
std::string CRDirectoryTree::normalDirectory() const { return absolutePath("normal"); }
std::string CRDirectoryTree::sendDirectory() const { return absolutePath("send"); }
std::string CRDirectoryTree::sentDirectory() const { return absolutePath("sent"); }

std::string CRDirectoryTree::absolutePath(std::string_view relativePath) const {
  std::lock_guard lock(mutex_);
  if (root_.empty())
    throw platform::NamedException(std::string(kCRInternalInconsistencyException),
                                   "rootDirectory should have been set by initFileSystem");
  return root_ + "/" + std::string(relativePath);
}

std::string CRDirectoryTree::createDirectory(std::string_view relativePath) const {
  std::string path = absolutePath(relativePath);
  if (!platform::FileManager::isDirectory(path)) platform::FileManager::createDirectory(path, true);
  return path;
}

bool CRDirectoryTree::moveItemAtPath(const std::string& from, const std::string& to) {
  return platform::FileManager::moveItem(from, to);
}

bool CRDirectoryTree::removeItemAtPath(const std::string& path) { return platform::FileManager::removeItem(path); }

void CRDirectoryTree::moveItemsFrom(const std::string& from, const std::string& to) {
  std::vector<std::string> entries;
  // The list is complete before the first move, so moving does not disturb the walk. When a
  // folder's own move fails, its contents are still tried one by one.
  collectEntries(from, "", entries);
  for (const std::string& entry : entries) {
    // An entry inside a folder moved before it is gone already; that move fails quietly.
    std::string source = from, destination = to;
    source.append("/").append(entry);
    destination.append("/").append(entry);
    (void)platform::FileManager::moveItem(source, destination);
  }
}

void CRDirectoryTree::reset() {
  std::lock_guard lock(mutex_);
  // The lock is held until the folders are made again, so no other thread can get a path from this
  // tree in between.
  if (!root_.empty() && platform::FileManager::fileExists(root_)) platform::FileManager::removeItem(root_);
  initFileSystem();
}
