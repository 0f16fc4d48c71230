/*
 * Keeps answers to GET requests in two parts, a memory list and a directory of files, each with
 * its own capacity and least recently used order. Storing writes an answer to both parts where it
 * fits; a lookup tries memory first, then reads and checks the file and copies the entry back into
 * memory. The lookup by URL ignores age, and responseForRequest adds the cache policy and
 * freshness on top. One mutex per cache guards both indexes and is held during file access too. An
 * empty directory_ means memory only, and the files outlive the object so that the next cache on
 * that directory can index them.
 */
#include "platform/net/URLCache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <list>
#include <unordered_map>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/crypto/Digest.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/text/DateFormatter.h"
#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

// decodeEntry refuses a file that does not start with this line, so a changed layout needs a
// changed text here: older files are then dropped when they are read.
constexpr std::string_view kMagic = "YSURLCACHE 1\n";
constexpr std::string_view kEntryExtension = ".entry";
// An entry larger than this share of a part's capacity is not kept there.
constexpr size_t kEntryShare = 20;

// Hashing gives a file name of fixed length whatever characters the URL contains. isEntryName
// relies on its form, 64 lower-case hex digits.
std::string entryKey(const std::string& url) { return hexString(digest(DigestAlgorithm::SHA256, url)); }

std::string entryPath(const std::string& directory, const std::string& key) {
  return appendingPathComponent(directory, key + std::string(kEntryExtension));
}

bool isEntryName(std::string_view name) {
  // The length is tested first because the check below reads 64 characters without looking for the
  // end.
  if (name.size() != 64 + kEntryExtension.size() || !name.ends_with(kEntryExtension)) return false;
  return std::all_of(name.begin(), name.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Counts body, URL and header fields, with 2 for each field's separators: "Age" with "5" adds 3 +
// 1 + 2 = 6. dropMemory computes the size again to subtract it, so an entry must give the same
// number when it enters and when it leaves, or memoryUsage drifts.
size_t entrySize(const CachedURLResponse& e) {
  size_t n = e.data.size() + e.response->url().absoluteString().size();
  for (const auto& f : e.response->headerFields().fields()) n += f.first.size() + f.second.size() + 2;
  return n;
}

// Writes one value per line in the order decodeEntry reads them, then the raw body. The body's
// length stands before it, so it may contain any bytes, line breaks included.
std::string encodeEntry(const CachedURLResponse& e) {
  std::string out(kMagic);
  out += e.response->url().absoluteString() + "\n";
  out += std::to_string(e.response->statusCode()) + "\n";
  out += format("%.3f", e.storedAt.secondsSince1970()) + "\n";
  const auto& fields = e.response->headerFields().fields();
  out += std::to_string(fields.size()) + "\n";
  for (const auto& f : fields) out += f.first + ":" + f.second + "\n";
  out += std::to_string(e.data.size()) + "\n";
  out.append(e.data.view());
  return out;
}

// Reads one line (without its "\n") from `text` at `pos`.
std::optional<std::string_view> line(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  // Text without a closing "\n" gives nothing, so a file cut off inside its header lines is
  // refused.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view l = text.substr(pos, end - pos);
  pos = end + 1;
  return l;
}

// Takes an optional so that the result of line() can be passed straight in, a missing line giving
// nothing. The whole text must be the number: "12x" and values too large for T fail.
template <class T>
std::optional<T> number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Nothing for anything that is not a whole entry for `url`.
std::optional<CachedURLResponse> decodeEntry(const Data& bytes, const std::string& url) {
  std::string_view text = bytes.view();
  if (!text.starts_with(kMagic)) return std::nullopt;
  size_t pos = kMagic.size();
  auto storedURL = line(text, pos);
  // The file name is only a hash, so the URL inside the file decides whether the entry belongs to
  // this request.
  if (!storedURL || *storedURL != url) return std::nullopt;
  auto status = number<int>(line(text, pos));
  auto stored = line(text, pos);
  auto count = number<size_t>(line(text, pos));
  // The bound on the count keeps a damaged file from driving the loop below through a huge number
  // of fields.
  if (!status || !stored || !count || *count > 10000) return std::nullopt;
  double storedAt = 0;
  try {
    size_t used = 0;
    storedAt = std::stod(std::string(*stored), &used);
    // std::stod also accepts "nan" and "inf", and stops quietly at trailing text; both are refused
    // here. Text with no number at all makes it throw.
    if (used != stored->size() || !std::isfinite(storedAt)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  HTTPHeaderFields fields;
  for (size_t i = 0; i < *count; ++i) {
    auto field = line(text, pos);
    if (!field) return std::nullopt;
    // The first colon splits name from value, so a value may hold further colons, as a time or a
    // URL does.
    size_t colon = field->find(':');
    if (colon == std::string_view::npos || !fields.add(field->substr(0, colon), field->substr(colon + 1)))
      return std::nullopt;
  }
  auto length = number<size_t>(line(text, pos));
  // What is left must be exactly the stated length, so a body that is cut short or has extra bytes
  // is refused.
  if (!length || text.size() - pos != *length) return std::nullopt;
  auto parsed = URL::parse(url);
  if (!parsed) return std::nullopt;
  // The HTTP version is not in the file. An entry read from disk reports HTTP/1.1, whatever
  // version the stored answer had.
  auto response = HTTPURLResponse::create(*parsed, *status, "HTTP/1.1", std::move(fields));
  if (!response) return std::nullopt;
  return CachedURLResponse{response, Data(text.data() + pos, *length), Date(storedAt)};
}

// The seconds of a "max-age" directive, when the field has one.
std::optional<double> maxAge(std::string_view cacheControl) {
  // In "public, max-age=600" the name is found at 8, "=" at 15 and the digits from 16, which gives
  // 600. Blanks around "=" and an opening quote are skipped. A value without digits or too large
  // for long long gives nothing, and isFresh then goes on to Expires.
  std::string lower = asciiLowercase(cacheControl);
  size_t at = lower.find("max-age");
  if (at == std::string::npos) return std::nullopt;
  size_t pos = lower.find_first_not_of(" \t", at + 7);
  if (pos == std::string::npos || lower[pos] != '=') return std::nullopt;
  pos = lower.find_first_not_of(" \t\"", pos + 1);
  if (pos == std::string::npos) return std::nullopt;
  size_t end = lower.find_first_not_of("0123456789", pos);
  auto seconds = number<long long>(std::string_view(lower).substr(pos, end == std::string::npos ? end : end - pos));
  if (!seconds) return std::nullopt;
  return static_cast<double>(*seconds);
}

// `directive` must be lower case, since only the field is lowered. It is a search for part of the
// text, so a directive with an argument, such as no-cache="Set-Cookie", is found too.
bool hasDirective(std::string_view cacheControl, std::string_view directive) {
  return asciiLowercase(cacheControl).find(directive) != std::string::npos;
}

// `custom` is true while the cache is one passed to setSharedURLCache(); such a cache is not
// replaced when the caches directory changes.
struct Shared {
  std::mutex mutex;
  std::shared_ptr<URLCache> cache;
  bool custom = false;
};

Shared& shared() {
  // Allocated and never deleted, so the mutex and the cache can still be used while static objects
  // are destroyed at exit.
  static auto* s = new Shared();
  return *s;
}

}  // namespace

// The two indexes and their totals. Each map entry points at its node in the matching list, and
// each usage is the sum of the sizes in that list, so list, map and total must change together.
// The methods take no lock: the caller holds `mutex`, which cannot be locked twice by one thread.
struct URLCache::State {
  mutable std::mutex mutex;
  size_t memoryCapacity = 0;
  size_t diskCapacity = 0;

  // Memory: most recently used first.
  std::list<std::pair<std::string, CachedURLResponse>> memoryOrder;
  std::unordered_map<std::string, decltype(memoryOrder)::iterator> memory;
  size_t memoryUsage = 0;

  // Disk: key → size, most recently used first.
  std::list<std::pair<std::string, size_t>> diskOrder;
  std::unordered_map<std::string, decltype(diskOrder)::iterator> disk;
  size_t diskUsage = 0;

  // splice relinks the node without copying it, and the iterator kept in the map stays valid.
  void touchMemory(decltype(memory)::iterator it) { memoryOrder.splice(memoryOrder.begin(), memoryOrder, it->second); }
  void touchDisk(decltype(disk)::iterator it) { diskOrder.splice(diskOrder.begin(), diskOrder, it->second); }

  // evictMemory passes a reference to the string inside the very node erased here. `url` is
  // therefore not used after that erase, and the map entry goes by iterator.
  void dropMemory(const std::string& url) {
    auto it = memory.find(url);
    if (it == memory.end()) return;
    memoryUsage -= entrySize(it->second->second);
    memoryOrder.erase(it->second);
    memory.erase(it);
  }
  void evictMemory() {
    while (memoryUsage > memoryCapacity && !memoryOrder.empty()) dropMemory(memoryOrder.back().first);
  }
  // Forgets the entry and removes its file.
  void dropDisk(decltype(disk)::iterator it, const std::string& directory) {
    FileManager::removeItem(entryPath(directory, it->first));
    // The size is read through the list node, so it has to be subtracted before the node is
    // erased.
    diskUsage -= it->second->second;
    diskOrder.erase(it->second);
    disk.erase(it);
  }
  // Drops from the back, the least recently used, until the total fits; a capacity of 0 empties
  // the disk part. The result of find is used unchecked because every key in the list is also in
  // the map.
  void evictDisk(const std::string& directory) {
    while (diskUsage > diskCapacity && !diskOrder.empty()) dropDisk(disk.find(diskOrder.back().first), directory);
  }
};

// The directory is worked out at each call, and a cache not set by the application is rebuilt when
// it has changed, keeping the capacities of the old one. Callers that still hold the old cache can
// go on using it.
std::shared_ptr<URLCache> URLCache::sharedURLCache() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  std::string directory = appendingPathComponent(Sandbox::cachesDirectory(), std::string(kDirectoryName));
  if (!s.cache || (!s.custom && s.cache->directory() != directory)) {
    size_t memory = s.cache ? s.cache->memoryCapacity() : kDefaultMemoryCapacity;
    size_t disk = s.cache ? s.cache->diskCapacity() : kDefaultDiskCapacity;
    s.cache = std::make_shared<URLCache>(memory, disk, directory);
    s.custom = false;
  }
  return s.cache;
}

void URLCache::setSharedURLCache(std::shared_ptr<URLCache> cache) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  // Has to come before the move, which leaves `cache` null. Passing null clears both, and the next
  // sharedURLCache() call builds a default cache.
  s.custom = cache != nullptr;
  s.cache = std::move(cache);
}

// A null clock means the real one. When the directory cannot be made, directory_ is cleared, and
// the other methods take that as memory only.
URLCache::URLCache(size_t memoryCapacity, size_t diskCapacity, std::string directory, ClockPtr clock)
    : directory_(std::move(directory)), clock_(std::move(clock)), state_(std::make_unique<State>()) {
  if (!clock_) clock_ = Clock::real();
  state_->memoryCapacity = memoryCapacity;
  state_->diskCapacity = diskCapacity;
  if (directory_.empty()) return;
  if (!FileManager::createDirectory(directory_, true)) {
    log("URL cache: cannot make %s; keeping answers in memory only", directory_);
    directory_.clear();
    return;
  }
  // Index what an earlier run left, the newest first; remove half-written files.
  struct Found {
    std::string key;
    size_t size;
    double modified;
  };
  std::vector<Found> found;
  for (const std::string& name : FileManager::contentsOfDirectory(directory_).value_or(std::vector<std::string>{})) {
    std::string path = appendingPathComponent(directory_, name);
    // The directory must belong to the cache alone: every plain file in it without an entry's name
    // is deleted. Subdirectories with other names are left as they are.
    if (!isEntryName(name)) {
      if (!FileManager::isDirectory(path)) FileManager::removeItem(path);
      continue;
    }
    auto size = FileManager::fileSize(path);
    auto modified = FileManager::modificationDate(path);
    if (!size) continue;
    // A file without a readable date counts as the oldest and is the first to be evicted.
    found.push_back({name.substr(0, 64), static_cast<size_t>(*size), modified ? modified->secondsSince1970() : 0});
  }
  // The modification date stands in for the last use, because touchDisk records a use only in the
  // list and not in the file.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
  for (const Found& f : found) {
    state_->diskOrder.emplace_back(f.key, f.size);
    state_->disk[f.key] = std::prev(state_->diskOrder.end());
    state_->diskUsage += f.size;
  }
  std::lock_guard lock(state_->mutex);
  // The files found may exceed the capacity given this time, so the oldest go at once.
  state_->evictDisk(directory_);
}

// Defined here, where State is a complete type. It deletes no entry files.
URLCache::~URLCache() = default;

size_t URLCache::memoryCapacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->memoryCapacity;
}

void URLCache::setMemoryCapacity(size_t bytes) {
  std::lock_guard lock(state_->mutex);
  // A lower value evicts at once. It also lowers the size limit for single entries, but only for
  // those added later.
  state_->memoryCapacity = bytes;
  state_->evictMemory();
}

size_t URLCache::diskCapacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->diskCapacity;
}

void URLCache::setDiskCapacity(size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->diskCapacity = bytes;
  state_->evictDisk(directory_);
}

size_t URLCache::currentMemoryUsage() const {
  std::lock_guard lock(state_->mutex);
  return state_->memoryUsage;
}

size_t URLCache::currentDiskUsage() const {
  std::lock_guard lock(state_->mutex);
  return state_->diskUsage;
}

// Looks up by URL alone, without regard to method, policy or age; responseForRequest checks those.
// A hit in memory moves the entry up there but leaves the disk order unchanged.
std::optional<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request) {
  const std::string& url = request.url().absoluteString();
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->memory.find(url); it != state_->memory.end()) {
    state_->touchMemory(it);
    return it->second->second;
  }
  if (directory_.empty()) return std::nullopt;
  std::string key = entryKey(url);
  auto it = state_->disk.find(key);
  if (it == state_->disk.end()) return std::nullopt;
  std::string path = entryPath(directory_, key);
  std::optional<CachedURLResponse> entry;
  if (auto bytes = FileManager::contentsOfFile(path)) entry = decodeEntry(*bytes, url);
  if (!entry) {
    // Unreadable or not this URL's: the file goes.
    log("URL cache: dropping an unreadable entry for %s", url);
    state_->dropDisk(it, directory_);
    return std::nullopt;
  }
  state_->touchDisk(it);
  // Kept in memory too while it fits there.
  size_t size = entrySize(*entry);
  // With a capacity of 4,000,000 bytes, entries of up to 200,000 are kept in memory. The URL is
  // known to be absent from memory at this point, so no second node for it can arise.
  if (size <= state_->memoryCapacity / kEntryShare) {
    state_->memoryOrder.emplace_front(url, *entry);
    state_->memory[url] = state_->memoryOrder.begin();
    state_->memoryUsage += size;
    state_->evictMemory();
  }
  return entry;
}

// no-cache outranks max-age, and max-age outranks Expires. With max-age=60, an entry stored at
// second 100 is fresh at 159 and stale at 160. An Expires value that is not a date counts as
// expired, and an answer with none of these fields is never fresh.
bool URLCache::isFresh(const CachedURLResponse& entry, Date now) {
  const auto& r = *entry.response;
  auto cacheControl = r.valueForHTTPHeaderField("Cache-Control").value_or("");
  if (hasDirective(cacheControl, "no-cache")) return false;
  if (auto age = maxAge(cacheControl)) return now.secondsSince(entry.storedAt) < *age;
  if (auto expires = r.valueForHTTPHeaderField("Expires")) {
    auto date = parseHTTPDate(*expires);
    return date && now < *date;
  }
  return false;
}

std::optional<CachedURLResponse> URLCache::responseForRequest(const URLRequest& request) {
  if (request.httpMethod() != "GET") return std::nullopt;
  switch (request.cachePolicy()) {
    case URLRequestCachePolicy::ReturnCacheDataElseLoad:
    case URLRequestCachePolicy::ReturnCacheDataDontLoad: return cachedResponseForRequest(request);
    case URLRequestCachePolicy::UseProtocolCachePolicy: {
      auto entry = cachedResponseForRequest(request);
      // A stale entry is held back but stays in the cache, where the ReturnCacheData policies can
      // still return it.
      if (entry && isFresh(*entry, clock_->date())) return entry;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Keeps only 200 answers to GET that do not say no-store; anything else returns before the cache
// is touched.
void URLCache::storeCachedResponse(const std::shared_ptr<URLResponse>& response, const Data& data,
                                   const URLRequest& request) {
  auto http = std::dynamic_pointer_cast<HTTPURLResponse>(response);
  if (!http || http->statusCode() != 200 || request.httpMethod() != "GET") return;
  if (hasDirective(http->valueForHTTPHeaderField("Cache-Control").value_or(""), "no-store")) return;
  const std::string& url = request.url().absoluteString();
  // Kept under the URL asked for, with the answer's own fields.
  auto stored = HTTPURLResponse::create(request.url(), 200, http->httpVersion(), http->headerFields());
  if (!stored) return;
  CachedURLResponse entry{stored, data, clock_->date()};
  const size_t size = entrySize(entry);

  std::lock_guard lock(state_->mutex);
  // The older answer goes even when the new one is too large to keep, or later lookups would still
  // return it.
  state_->dropMemory(url);
  if (size <= state_->memoryCapacity / kEntryShare) {
    state_->memoryOrder.emplace_front(url, entry);
    state_->memory[url] = state_->memoryOrder.begin();
    state_->memoryUsage += size;
    state_->evictMemory();
  }
  if (directory_.empty()) return;
  const std::string key = entryKey(url);
  const std::string path = entryPath(directory_, key);
  // As in memory, the old entry goes before the size test. It also keeps one key from having two
  // list nodes and being counted twice.
  if (auto it = state_->disk.find(key); it != state_->disk.end()) state_->dropDisk(it, directory_);
  if (size > state_->diskCapacity / kEntryShare) return;
  std::string bytes = encodeEntry(entry);
  ErrorPtr error;
  if (!FileManager::writeFile(path, bytes, true, &error)) {
    log("URL cache: cannot write the entry for %s: %s", url, error ? error->localizedDescription() : "");
    // Nothing is indexed after a failed write, but the copy in memory stays usable.
    return;
  }
  // The disk part counts the bytes of the encoded file, as the constructor does with file sizes,
  // while the size test above uses the smaller entrySize.
  state_->diskOrder.emplace_front(key, bytes.size());
  state_->disk[key] = state_->diskOrder.begin();
  state_->diskUsage += bytes.size();
  state_->evictDisk(directory_);
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
  const std::string& url = request.url().absoluteString();
  std::lock_guard lock(state_->mutex);
  state_->dropMemory(url);
  if (directory_.empty()) return;
  const std::string key = entryKey(url);
  if (auto it = state_->disk.find(key); it != state_->disk.end()) state_->dropDisk(it, directory_);
}

void URLCache::removeAllCachedResponses() {
  std::lock_guard lock(state_->mutex);
  state_->memory.clear();
  state_->memoryOrder.clear();
  state_->memoryUsage = 0;
  // Goes by the index, so only files listed there are removed. In a memory-only cache the list is
  // empty and the loop does nothing.
  for (const auto& [key, size] : state_->diskOrder) FileManager::removeItem(entryPath(directory_, key));
  state_->disk.clear();
  state_->diskOrder.clear();
  state_->diskUsage = 0;
}

}  // namespace platform
