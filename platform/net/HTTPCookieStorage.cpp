/*
 * Holds cookies in memory, one bucket per canonical domain, and mirrors the persistent ones to a
 * property list. Public calls take the mutex and then run followHomeLocked(), which reads the file
 * on first use; the Locked helpers rely on that lock being held. Stores and deletions go through
 * storeLocked() and removeLocked(), whose answer decides whether saveLocked() rewrites the file.
 * count_ is the sum of the bucket sizes and has to move with every insertion and erasure.
 */
#include "platform/net/HTTPCookieStorage.h"

#include <algorithm>

#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

std::string sharedPath() { return Sandbox::libraryDirectory() + "/" + std::string(HTTPCookieStorage::kFileName); }

bool isIPLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// May a response from `host` over `scheme` set this cookie?
bool mayBeSetFrom(const HTTPCookie& c, std::string_view host, std::string_view scheme) {
  if (c.isSecure() && !equalsIgnoringASCIICase(scheme, "https")) return false;
  if (c.isHostOnly()) return c.canonicalDomain() == host;
  if (!HTTPCookie::domainMatches(host, c.canonicalDomain())) return false;
  // A public suffix is accepted only as the cookie's own host: a host below it cannot set a cookie
  // for the whole suffix.
  return c.canonicalDomain() == host || !HTTPCookie::isPublicSuffix(c.canonicalDomain());
}

}  // namespace

HTTPCookieStorage& HTTPCookieStorage::sharedHTTPCookieStorage() {
  // Allocated and not deleted, so the store stays usable while other statics are being destroyed
  // at exit.
  static auto* shared = new HTTPCookieStorage(SharedTag{}, Clock::real());
  return *shared;
}

HTTPCookieStorage::HTTPCookieStorage(std::string path, ClockPtr clock)
    : path_(std::move(path)), clock_(std::move(clock)) {
  if (!clock_) clock_ = Clock::real();
}

// path_ stays empty here; the first followHomeLocked() sees that it differs from sharedPath() and
// fills it in.
HTTPCookieStorage::HTTPCookieStorage(SharedTag, ClockPtr clock) : clock_(std::move(clock)), followsHome_(true) {}

void HTTPCookieStorage::followHomeLocked() {
  if (followsHome_) {
    std::string current = sharedPath();
    if (current != path_) {
      path_ = std::move(current);
      // The old home's cookies, session ones included, leave memory only; its file is not touched.
      byDomain_.clear();
      count_ = 0;
      loaded_ = false;
    }
  }
  if (!loaded_) loadLocked();
}

void HTTPCookieStorage::loadLocked() {
  // Set before reading, so a missing or unreadable file is not tried again on every call.
  loaded_ = true;
  if (path_.empty() || !FileManager::fileExists(path_)) return;
  ErrorPtr error;
  Value list = PropertyList::readFile(path_, nullptr, &error);
  const Array* items = list.asArray();
  if (!items) {
    log("*** Cookies: could not read %@; starting without its cookies", path_);
    return;
  }
  Date now = clock_->date();
  for (const Value& item : *items) {
    const Dictionary* properties = item.asDictionary();
    if (!properties) continue;
    auto cookie = HTTPCookie::create(*properties, now);
    // Storing in file order hands out rising order numbers, which keeps the saved sequence. The
    // answer is ignored because loading must not trigger a save.
    if (cookie && !cookie->isSessionOnly() && !cookie->isExpired(now)) storeLocked(cookie, now);
  }
}

void HTTPCookieStorage::saveLocked() const {
  if (path_.empty()) return;
  Date now = clock_->date();
  // In the order they were stored, which loading keeps.
  std::vector<const Entry*> kept;
  for (const auto& [domain, bucket] : byDomain_)
    for (const auto& e : bucket)
      if (!e.cookie->isSessionOnly() && !e.cookie->isExpired(now)) kept.push_back(&e);
  // The map's iteration order is unspecified, so the order numbers restore the sequence: entries
  // numbered 7, 2 and 9 are written as 2, 7, 9.
  std::sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  ArrayBuilder list;
  for (const Entry* e : kept) list.add(Value(e->cookie->properties()));
  ErrorPtr error;
  FileManager::createDirectory(std::string(deletingLastPathComponent(path_)), true, nullptr);
  if (!PropertyList::writeFile(Value(list.build()), path_, PropertyListFormat::Binary, true, &error))
    log("*** Cookies: could not save %@: %@", path_, error ? error->localizedDescription() : std::string());
}

bool HTTPCookieStorage::olderThan(const Entry& a, const Entry& b) {
  if (a.cookie->creationDate() != b.cookie->creationDate()) return a.cookie->creationDate() < b.cookie->creationDate();
  return a.order < b.order;
}

// False means either that nothing matched or that the removed cookie was a session one; callers
// use it only to decide on saving.
bool HTTPCookieStorage::removeLocked(const HTTPCookie& cookie, Entry* removed) {
  auto it = byDomain_.find(cookie.canonicalDomain());
  if (it == byDomain_.end()) return false;
  auto& bucket = it->second;
  auto pos = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.cookie->isSameCookie(cookie); });
  if (pos == bucket.end()) return false;
  // Read before the move below, which empties pos->cookie.
  bool persistent = !pos->cookie->isSessionOnly();
  if (removed) *removed = std::move(*pos);
  bucket.erase(pos);
  --count_;
  if (bucket.empty()) byDomain_.erase(it);
  return persistent;
}

// Answers whether a persistent cookie changed.
bool HTTPCookieStorage::storeLocked(const HTTPCookiePtr& cookie, Date now) {
  Entry replaced;
  // Taking the old cookie out first keeps a replacement from counting as an extra one: a full
  // bucket of 180 goes to 179 and back to 180, and nothing is evicted.
  bool persistentChange = removeLocked(*cookie, &replaced);
  if (cookie->isExpired(now)) return persistentChange;
  Entry entry{cookie, nextOrder_++};
  if (replaced.cookie) {
    // The replacement takes over the old cookie's creation date and place.
    entry.order = replaced.order;
    if (cookie->creationDate() != replaced.cookie->creationDate()) {
      // The caller shares this cookie object, so the inherited date goes into a copy.
      auto copy = std::make_shared<HTTPCookie>(*cookie);
      copy->created_ = replaced.cookie->creationDate();
      entry.cookie = std::move(copy);
    }
  }
  byDomain_[cookie->canonicalDomain()].push_back(std::move(entry));
  ++count_;
  enforceLimitsLocked(cookie->canonicalDomain());
  return persistentChange || !cookie->isSessionOnly();
}

// Runs after each insertion, so a bucket or the total is at most one over its limit on entry.
// Expired cookies go first, and a live one is evicted only if that was not enough.
void HTTPCookieStorage::enforceLimitsLocked(const std::string& domain) {
  Date now = clock_->date();
  auto dropExpired = [&](std::vector<Entry>& bucket) {
    auto end = std::remove_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.cookie->isExpired(now); });
    // Counted before the erase, which invalidates `end`.
    count_ -= static_cast<size_t>(bucket.end() - end);
    bucket.erase(end, bucket.end());
  };
  auto& bucket = byDomain_[domain];
  if (bucket.size() > kMaxCookiesPerDomain) dropExpired(bucket);
  while (bucket.size() > kMaxCookiesPerDomain) {
    bucket.erase(std::min_element(bucket.begin(), bucket.end(), olderThan));
    --count_;
  }
  if (count_ <= kMaxCookies) return;
  for (auto& [d, b] : byDomain_) dropExpired(b);
  while (count_ > kMaxCookies) {
    std::vector<Entry>* where = nullptr;
    std::vector<Entry>::iterator oldest;
    for (auto& [d, b] : byDomain_)
      for (auto it = b.begin(); it != b.end(); ++it)
        if (!where || olderThan(*it, *oldest)) {
          where = &b;
          oldest = it;
        }
    if (!where) break;
    where->erase(oldest);
    --count_;
  }
  // The passes above can empty buckets; an empty byDomain_ has to mean that there are no cookies.
  std::erase_if(byDomain_, [](const auto& entry) { return entry.second.empty(); });
}

std::vector<HTTPCookiePtr> HTTPCookieStorage::cookies() const {
  std::lock_guard<std::mutex> g(mutex_);
  mutableSelf().followHomeLocked();
  Date now = clock_->date();
  std::vector<HTTPCookiePtr> out;
  // Expired cookies are skipped, not removed, and the result follows the map's unspecified order.
  for (const auto& [domain, bucket] : byDomain_)
    for (const auto& e : bucket)
      if (!e.cookie->isExpired(now)) out.push_back(e.cookie);
  return out;
}

std::vector<HTTPCookiePtr> HTTPCookieStorage::cookiesForURL(const URL& url) const {
  std::string host = HTTPCookie::canonicalHost(url);
  std::vector<HTTPCookiePtr> out;
  if (host.empty()) return out;
  // These point into the buckets, so the lock has to be held until the cookies are copied out.
  std::vector<const Entry*> found;
  std::lock_guard<std::mutex> g(mutex_);
  mutableSelf().followHomeLocked();
  if (byDomain_.empty()) return out;
  Date now = clock_->date();
  // The host, then each domain above it (an IP address has none).
  std::string_view candidate = host;
  bool ip = isIPLiteral(host);
  // For "a.b.org" this looks up "a.b.org", "b.org" and "org".
  while (true) {
    auto it = byDomain_.find(std::string(candidate));
    if (it != byDomain_.end()) {
      for (const auto& e : it->second) {
        // The candidate is a suffix of the host, so equal sizes mean it is the host itself.
        if (e.cookie->isHostOnly() && candidate.size() != host.size()) continue;
        if (e.cookie->isExpired(now) || !e.cookie->matchesURL(url)) continue;
        found.push_back(&e);
      }
    }
    if (ip) break;
    size_t dot = candidate.find('.');
    if (dot == std::string_view::npos) break;
    candidate.remove_prefix(dot + 1);
  }
  std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
    // "/docs/a" comes before "/docs", and "/docs" before "/".
    if (a->cookie->path().size() != b->cookie->path().size())
      return a->cookie->path().size() > b->cookie->path().size();
    return olderThan(*a, *b);
  });
  out.reserve(found.size());
  for (const Entry* e : found) out.push_back(e->cookie);
  return out;
}

std::string HTTPCookieStorage::cookieHeaderForURL(const URL& url) const {
  // Takes no lock itself: cookiesForURL() does, and the mutex is not recursive.
  return HTTPCookie::cookieHeaderValue(cookiesForURL(url));
}

// Unlike setCookies(), this has no URL to check against and stores whatever it is given, except
// null.
void HTTPCookieStorage::setCookie(const HTTPCookiePtr& cookie) {
  if (!cookie) return;
  std::lock_guard<std::mutex> g(mutex_);
  followHomeLocked();
  if (storeLocked(cookie, clock_->date())) saveLocked();
}

void HTTPCookieStorage::setCookies(const std::vector<HTTPCookiePtr>& cookies, const URL& url,
                                   const std::optional<URL>&) {
  std::string host = HTTPCookie::canonicalHost(url);
  if (host.empty()) return;
  std::lock_guard<std::mutex> g(mutex_);
  followHomeLocked();
  Date now = clock_->date();
  bool changed = false;
  for (const auto& c : cookies) {
    if (!c || !mayBeSetFrom(*c, host, url.scheme())) continue;
    // The call stands first so that `||` cannot skip storing once something has changed.
    changed = storeLocked(c, now) || changed;
  }
  if (changed) saveLocked();
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard<std::mutex> g(mutex_);
  followHomeLocked();
  if (removeLocked(cookie)) saveLocked();
}

void HTTPCookieStorage::removeAllCookies() {
  std::lock_guard<std::mutex> g(mutex_);
  // Needed even though everything is dropped: it sets the path to save to, and marks the store
  // loaded so that old cookies are not read back later.
  followHomeLocked();
  byDomain_.clear();
  count_ = 0;
  saveLocked();
}

}  // namespace platform
