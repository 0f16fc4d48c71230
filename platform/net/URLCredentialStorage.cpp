/*
 * Keeps logins in a map from protection space to users and a default user, and mirrors the
 * permanent ones to a property list. The calls that read or change logins take mutex_ first and
 * then run followHomeLocked(), which reads the file on first use and, for the shared storage,
 * again when the home directory has changed. Changes are made in memory, and saveLocked() then
 * rewrites the whole file when permanent data may be affected. Methods ending in Locked expect the
 * caller to hold mutex_, which is not recursive, so they must not call the public ones.
 */
#include "platform/net/URLCredentialStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

std::string sharedPath() { return Sandbox::libraryDirectory() + "/" + std::string(URLCredentialStorage::kFileName); }

// The file exists with mode 0600 before anything is written to it: the atomic
// write keeps the mode of the file it replaces.
bool makePrivateFile(const std::string& path) {
  // The mode given to open() counts only when the file is created, so fchmod() below also narrows
  // a file that was already there. Without O_TRUNC the old contents stay in place until the atomic
  // write replaces them.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

// A missing key and a value that is not a string both give an empty string, so a damaged entry is
// read with blank fields instead of stopping the load.
std::string text(const Dictionary& d, std::string_view key) {
  const Value* v = d.find(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------

URLProtectionSpace::URLProtectionSpace(std::string host, int port, std::string_view protocol, std::string realm,
                                       std::string_view authenticationMethod)
    : host_(asciiLowercase(host)),
      port_(port),
      protocol_(asciiLowercase(protocol)),
      realm_(std::move(realm)),
      method_(authenticationMethod) {}

URLProtectionSpace URLProtectionSpace::proxy(std::string host, int port, std::string_view proxyType, std::string realm,
                                             std::string_view authenticationMethod) {
  URLProtectionSpace s;
  s.host_ = asciiLowercase(host);
  s.port_ = port;
  // The proxy type keeps its case, unlike a server's protocol, which the public constructor
  // lowercases. "SOCKS" therefore stays "SOCKS", and since comparison is exact, "socks" would name
  // a different space.
  s.protocol_ = std::string(proxyType);
  s.realm_ = std::move(realm);
  s.method_ = std::string(authenticationMethod);
  s.isProxy_ = true;
  return s;
}

bool URLProtectionSpace::receivesCredentialSecurely() const {
  // Digest and NTLM answer a challenge without sending the password itself, so they count on any
  // connection. Other methods need a server reached over https: Basic on an "https" server gives
  // true, while Basic on a proxy of type "https" gives false.
  if (method_ == kURLAuthenticationMethodHTTPDigest || method_ == kURLAuthenticationMethodNTLM) return true;
  return !isProxy_ && protocol_ == kURLProtectionSpaceHTTPS;
}

// ---------------------------------------------------------------------------

URLCredentialStorage& URLCredentialStorage::sharedCredentialStorage() {
  static auto* shared = new URLCredentialStorage(SharedTag{});
  return *shared;
}

URLCredentialStorage::URLCredentialStorage(std::string path) : path_(std::move(path)) {}
URLCredentialStorage::URLCredentialStorage(SharedTag) : followsHome_(true) {}

// Runs at the start of each locked operation. A storage built with its own path never switches
// files and only loads once. When the shared storage finds a new home, it drops the whole map,
// session logins included, so that one home's logins are neither offered in another nor saved
// there.
void URLCredentialStorage::followHomeLocked() {
  if (followsHome_) {
    std::string current = sharedPath();
    if (current != path_) {
      path_ = std::move(current);
      spaces_.clear();
      loaded_ = false;
    }
  }
  if (!loaded_) loadLocked();
}

void URLCredentialStorage::loadLocked() {
  // Set before the file is looked at, so a missing or unreadable file is tried once and not again
  // on each call.
  loaded_ = true;
  if (path_.empty() || !FileManager::fileExists(path_)) return;
  Value list = PropertyList::readFile(path_);
  const Array* items = list.asArray();
  if (!items) {
    log("*** Credentials: could not read %@; starting without its logins", path_);
    return;
  }
  for (const Value& item : *items) {
    const Dictionary* d = item.asDictionary();
    if (!d) continue;
    const Value* portValue = d->find("Port");
    int port = portValue && portValue->asNumber() ? static_cast<int>(portValue->asNumber()->doubleValue()) : 0;
    const Value* proxyValue = d->find("Proxy");
    bool isProxy = proxyValue && proxyValue->boolValue();
    URLProtectionSpace space = isProxy ? URLProtectionSpace::proxy(text(*d, "Host"), port, text(*d, "Protocol"),
                                                                   text(*d, "Realm"), text(*d, "Method"))
                                       : URLProtectionSpace(text(*d, "Host"), port, text(*d, "Protocol"),
                                                            text(*d, "Realm"), text(*d, "Method"));
    // Two items describing the same space share one entry, and for a repeated user name the later
    // password wins. An item without usable credentials still leaves an empty entry, which
    // allSpaces() skips.
    Entry& entry = spaces_[space];
    const Value* creds = d->find("Credentials");
    if (const Array* users = creds ? creds->asArray() : nullptr) {
      for (const Value& u : *users) {
        const Dictionary* cd = u.asDictionary();
        if (!cd) continue;
        std::string user = text(*cd, "User");
        // Persistence is not stored in the file: saveLocked() writes permanent credentials only,
        // so whatever is read back is Permanent.
        entry.byUser[user] = URLCredential(user, text(*cd, "Password"), URLCredentialPersistence::Permanent);
      }
    }
    std::string def = text(*d, "Default");
    // A default naming a user who was not read is dropped, so defaultUser refers to a key of
    // byUser.
    if (!def.empty() && entry.byUser.count(def)) entry.defaultUser = def;
  }
}

// Writes the full list each time, leaving session logins out. With "ann" Permanent and "bob"
// ForSession as the default, the file gets ann's login and no Default key.
void URLCredentialStorage::saveLocked() const {
  if (path_.empty()) return;
  ArrayBuilder list;
  for (const auto& [space, entry] : spaces_) {
    ArrayBuilder users;
    for (const auto& [user, c] : entry.byUser)
      if (c.persistence() == URLCredentialPersistence::Permanent)
        users.add(Value(Dictionary{{"User", Value(c.user())}, {"Password", Value(c.password())}}));
    Array permanent = users.build();
    // A space holding only session logins gets no item at all, so its host and realm do not reach
    // the disk.
    if (permanent.empty()) continue;
    DictionaryBuilder d;
    d.set("Host", Value(space.host()));
    d.set("Port", Value(space.port()));
    // One key serves both kinds of space, because protocol() is empty for a proxy and proxyType()
    // is empty for a server. The Proxy flag tells loadLocked() which way to rebuild it.
    d.set("Protocol", Value(space.isProxy() ? space.proxyType() : space.protocol()));
    d.set("Realm", Value(space.realm()));
    d.set("Method", Value(space.authenticationMethod()));
    d.set("Proxy", Value(space.isProxy()));
    d.set("Credentials", Value(permanent));
    if (entry.defaultUser) {
      auto it = entry.byUser.find(*entry.defaultUser);
      if (it != entry.byUser.end() && it->second.persistence() == URLCredentialPersistence::Permanent)
        d.set("Default", Value(*entry.defaultUser));
    }
    list.add(Value(d.build()));
  }
  // The directory has to come first, since makePrivateFile() can create the file but not its
  // parent.
  FileManager::createDirectory(deletingLastPathComponent(path_), true, nullptr);
  ErrorPtr error;
  if (!makePrivateFile(path_) ||
      !PropertyList::writeFile(Value(list.build()), path_, PropertyListFormat::Binary, true, &error))
    log("*** Credentials: could not save %@", path_);
}

std::map<std::string, URLCredential> URLCredentialStorage::credentials(const URLProtectionSpace& space) const {
  std::lock_guard<std::mutex> g(mutex_);
  // Even a const read may have to load the file or switch homes, hence the cast. The lock taken
  // above covers that change.
  mutableSelf().followHomeLocked();
  auto it = spaces_.find(space);
  return it == spaces_.end() ? std::map<std::string, URLCredential>() : it->second.byUser;
}

std::vector<URLProtectionSpace> URLCredentialStorage::allSpaces() const {
  std::lock_guard<std::mutex> g(mutex_);
  mutableSelf().followHomeLocked();
  std::vector<URLProtectionSpace> out;
  for (const auto& [space, entry] : spaces_)
    if (!entry.byUser.empty()) out.push_back(space);
  return out;
}

void URLCredentialStorage::setCredential(const URLCredential& credential, const URLProtectionSpace& space) {
  // Returns before anything is touched, so a None credential does not remove or replace one
  // already stored for the same user.
  if (credential.persistence() == URLCredentialPersistence::None) return;
  std::lock_guard<std::mutex> g(mutex_);
  followHomeLocked();
  Entry& entry = spaces_[space];
  auto old = entry.byUser.find(credential.user());
  // Looked up before the assignment overwrites it. Replacing a permanent login with a ForSession
  // one must also save, or the old password would stay in the file and return at the next load.
  bool wasPermanent = old != entry.byUser.end() && old->second.persistence() == URLCredentialPersistence::Permanent;
  entry.byUser[credential.user()] = credential;
  if (wasPermanent || credential.persistence() == URLCredentialPersistence::Permanent) saveLocked();
}

void URLCredentialStorage::removeCredential(const URLCredential& credential, const URLProtectionSpace& space) {
  std::lock_guard<std::mutex> g(mutex_);
  followHomeLocked();
  auto it = spaces_.find(space);
  if (it == spaces_.end()) return;
  auto c = it->second.byUser.find(credential.user());
  if (c == it->second.byUser.end()) return;
  // Read before erase(), which invalidates the iterator.
  bool permanent = c->second.persistence() == URLCredentialPersistence::Permanent;
  it->second.byUser.erase(c);
  if (it->second.defaultUser == credential.user()) it->second.defaultUser.reset();
  if (it->second.byUser.empty()) spaces_.erase(it);
  if (permanent) saveLocked();
}

std::optional<URLCredential> URLCredentialStorage::defaultCredential(const URLProtectionSpace& space) const {
  std::lock_guard<std::mutex> g(mutex_);
  mutableSelf().followHomeLocked();
  auto it = spaces_.find(space);
  if (it == spaces_.end() || !it->second.defaultUser) return std::nullopt;
  auto c = it->second.byUser.find(*it->second.defaultUser);
  if (c == it->second.byUser.end()) return std::nullopt;
  return c->second;
}

void URLCredentialStorage::setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space) {
  if (credential.persistence() == URLCredentialPersistence::None) return;
  std::lock_guard<std::mutex> g(mutex_);
  followHomeLocked();
  Entry& entry = spaces_[space];
  entry.byUser[credential.user()] = credential;
  entry.defaultUser = credential.user();
  // Saves even for a ForSession credential, because the previous default may be in the file. If
  // permanent "ann" was the default and session user "bob" takes over, ann's login stays on disk
  // but her Default mark goes.
  saveLocked();
}

}  // namespace platform
