/*
 * Resolves template resources to file paths, looks up localized strings, and keeps the one main
 * bundle of the process. Path lookup builds on the virtual resourcePath(), so a subclass only has
 * to name its directory. The main bundle sits in a global guarded by a mutex, and a default on the
 * executable's directory is built when none has been set.
 */
#include "mustache/MustacheBundle.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::mutex gMainBundleMutex;
std::shared_ptr<MustacheBundle> gMainBundle;

std::string executableDirectory() {
  std::error_code ec;
  // On Linux this link points to the running binary. Where it cannot be read, the current
  // directory stands in.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace

std::optional<std::string> MustacheBundle::pathForResource(std::string_view name, std::string_view type,
                                                           std::string_view subdirectory) const {
  if (name.empty()) return std::nullopt;
  fs::path path = resourcePath();
  if (!subdirectory.empty()) path /= subdirectory;
  std::string file(name);
  if (!type.empty()) {
    file += '.';
    file += type;
  }
  path /= file;
  std::error_code ec;
  // With the error_code overload, a missing or unreadable path gives false instead of throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path.lexically_normal().string();
}

std::shared_ptr<MustacheBundle> MustacheBundle::mainBundle() {
  std::lock_guard lock(gMainBundleMutex);
  // Built under the lock, so threads racing on the first call get the same bundle. After
  // setMainBundle(nullptr) the next call builds the default again.
  if (!gMainBundle) gMainBundle = std::make_shared<MustacheResourceDirectoryBundle>(executableDirectory());
  return gMainBundle;
}

void MustacheBundle::setMainBundle(std::shared_ptr<MustacheBundle> bundle) {
  std::lock_guard lock(gMainBundleMutex);
  gMainBundle = std::move(bundle);
}

std::string MustacheResourceDirectoryBundle::localizedStringForKey(std::string_view key, std::string_view value,
                                                                   std::string_view table) const {
  auto t = tables_.find(table.empty() ? std::string_view("Localizable") : table);
  if (t != tables_.end()) {
    auto s = t->second.find(key);
    if (s != t->second.end()) return s->second;
  }
  return std::string(value.empty() ? key : value);
}

void MustacheResourceDirectoryBundle::setLocalizedStrings(std::string table,
                                                          std::map<std::string, std::string, std::less<>> strings) {
  tables_[std::move(table)] = std::move(strings);
}
