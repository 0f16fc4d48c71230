/*
 * Picks the home folder, creates its standard subfolders and builds their paths. The folder
 * getters go through home(), which chooses the default and makes the folders when no home is set;
 * setHome replaces that choice. Both hold gMutex while they use gHome, and callers get a copy of
 * the path.
 */
#include "platform/files/Sandbox.h"

#include <stdlib.h>

#include <mutex>

#include "platform/files/FileManager.h"
#include "platform/text/Path.h"

namespace platform {

namespace {

// Never destroyed: a thread still at work while the process exits (the
// analytics store opening its file) may ask for a folder.
std::mutex gMutex;
std::string& gHome = *new std::string();  // empty until first use

void createFolders(const std::string& home) {
  // "Library" is not listed because it is made as a parent of its subfolders, as is the home
  // itself.
  for (const char* sub : {"Documents", "Library/Caches", "Library/Preferences", "Library/Application Support", "tmp"}) {
    FileManager::createDirectory(appendingPathComponent(home, sub), true);
  }
}

// Takes gMutex through home(), so it must not be called with that non-recursive lock held.
std::string sub(const char* name) { return appendingPathComponent(Sandbox::home(), name); }

}  // namespace

std::string Sandbox::defaultHome() {
  if (const char* env = ::getenv("YSPORTAL_HOME"); env && *env) return standardizingPath(env);
  // A relative value is skipped and HOME decides: with "data" here and HOME "/home/u" the result
  // is "/home/u/.local/share/ysportal".
  if (const char* xdg = ::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return appendingPathComponent(standardizingPath(xdg), "ysportal");
  }
  const char* user = ::getenv("HOME");
  std::string base = (user && *user) ? user : "/tmp";
  return appendingPathComponent(standardizingPath(base), ".local/share/ysportal");
}

std::string Sandbox::home() {
  std::lock_guard lock(gMutex);
  if (gHome.empty()) {
    gHome = defaultHome();
    createFolders(gHome);
  }
  return gHome;
}

void Sandbox::setHome(const std::string& path) {
  std::lock_guard lock(gMutex);
  gHome = path.empty() ? std::string() : standardizingPath(path);
  if (!gHome.empty()) createFolders(gHome);
}

std::string Sandbox::documentsDirectory() { return sub("Documents"); }
std::string Sandbox::libraryDirectory() { return sub("Library"); }
std::string Sandbox::cachesDirectory() { return sub("Library/Caches"); }
std::string Sandbox::preferencesDirectory() { return sub("Library/Preferences"); }
std::string Sandbox::applicationSupportDirectory() { return sub("Library/Application Support"); }
std::string Sandbox::temporaryDirectory() { return sub("tmp"); }

}  // namespace platform
