// The page archiver: after the download, the page is parsed (libxml2's HTML
// parser and XPath, or the url() tokens of a style sheet), its references
// are fetched through a queue of requests of this class, and the page is
// written again with the references replaced. Delegate messages of every
// resource climb to the caller's page and reach its delegate.
//
// Threads: the download ends on the network thread, which hands the rest to
// the archiver's file queue (one worker for the process): there the page is
// read and parsed and its resources queued, a resource is stored in the cache,
// and, once the resource queue has reported on the main thread, the page is
// written. So neither the network thread nor the main thread waits for a
// file. A synchronous request does all of it on its own thread. libxml2's
// parsing and writing go under one lock for the whole process; libxml2's
// global clean-up is never called (other threads parse XML too). The page's
// own state has a lock of its own that is never held while anything else is
// called.
//
// On disk a page is never half-written where it counts as saved: the saved
// page goes to a temporary file beside the destination and replaces it in one
// step, and a page that is rewritten goes into the cache only once it is
// written (never the page as downloaded).

#include "http/NRWebPageRequest/NRWebPageRequest.h"

#include <fcntl.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/encoding.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>

#include "http/NRDownloadCache.h"
#include "http/NRWebPageRequest/NRPageWriter.h"
#include "http/internal/NRCacheFiles.h"
#include "http/internal/NRDeferredReports.h"
#include "http/internal/NRErrors.h"
#include "platform/core/Format.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/crypto/Digest.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/DispatchGroup.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/text/Path.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/Unicode.h"

using nr_internal::headerValue;
using platform::Data;
using platform::Dictionary;
using platform::FileManager;
using platform::URL;

namespace {

constexpr const char* kResourceXPath =
    "//link/@href|//a/@href|//script/@src|//img/@src|//frame/@src|//iframe/@src|//style|//*/@style|//source/@src|"
    "//video/@poster|//audio/@src";
// No network access, no warnings, no error reports.
constexpr int kHTMLParseOptions = HTML_PARSE_NONET | HTML_PARSE_NOWARNING | HTML_PARSE_NOERROR;

// Parsing and writing documents, for every page request of the process.
std::mutex& documentLock() {
  static platform::NeverDestroyed<std::mutex> lock;
  return *lock;
}

// Where the archiver's file work runs (see above).
const platform::DispatchQueuePtr& fileQueue() {
  static platform::NeverDestroyed<platform::DispatchQueuePtr> queue(
      platform::DispatchQueue::serial("nr.webpage.files", platform::DispatchPriority::High));
  return *queue;
}

// Where the files of resources that are only kept are written: two writers,
// each taking its resources one after the other, given them in turn. Each
// resource is one file (and a cache entry) of its own, but a queue that ran
// them all side by side woke a worker for each, as many as there were CPUs,
// to wait on one another in the file system and take the CPUs the request
// thread needs for the next downloads; two keep up with the downloads.
const platform::DispatchQueuePtr& keepQueue() {
  static platform::NeverDestroyed<std::array<platform::DispatchQueuePtr, 2>> queues(
      std::array<platform::DispatchQueuePtr, 2>{
          platform::DispatchQueue::serial("nr.webpage.keep", platform::DispatchPriority::High),
          platform::DispatchQueue::serial("nr.webpage.keep", platform::DispatchPriority::High)});
  static std::atomic<size_t> next{0};
  return (*queues)[next.fetch_add(1, std::memory_order_relaxed) % queues->size()];
}

// Leaves the group once the last holder has gone.
struct GroupLeaver {
  explicit GroupLeaver(platform::DispatchGroup g) : group(std::move(g)) {}
  GroupLeaver(const GroupLeaver&) = delete;
  GroupLeaver& operator=(const GroupLeaver&) = delete;
  ~GroupLeaver() { group.leave(); }
  platform::DispatchGroup group;
};

// A resource whose file and cache entry are still to be written; its page
// waits for it (the group) until it is.
struct KeptResource {
  std::function<void()> write;
  std::shared_ptr<GroupLeaver> pageWaits;
};

void writeKept(std::vector<KeptResource> resources) {
  keepQueue()->async([resources = std::move(resources)] {
    for (const auto& r : resources) r.write();
  });
}

// The resources the request thread finished in the turn of its loop under
// way go to a writer together when the turn ends: one hand-over (and one
// wake of a writer) for the several downloads a turn serves.
std::vector<KeptResource>& keptThisTurn() {
  thread_local std::vector<KeptResource> resources;
  return resources;
}

void keepOnWriter(const KeptResource& resource) {
  auto& gathered = keptThisTurn();
  gathered.push_back(resource);
  if (gathered.size() > 1) return;  // the turn's end is called for already
  auto handOver = [] {
    std::vector<KeptResource> resources;
    resources.swap(keptThisTurn());
    writeKept(std::move(resources));
  };
  if (!nr_internal::NRDeferredReports::atTurnEnd(handOver)) handOver();
}

void initialiseParser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lowercase(const xmlChar* text) {
  return text ? platform::asciiLowercase(reinterpret_cast<const char*>(text)) : std::string();
}

// The text content of a node (an attribute's value, an element's text).
std::string contentOf(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

void setContent(xmlNodePtr node, const std::string& value) {
  // The content is read for entity references: only "&" needs escaping.
  if (value.find('&') == std::string::npos) {
    xmlNodeSetContent(node, reinterpret_cast<const xmlChar*>(value.c_str()));
    return;
  }
  xmlChar* escaped = xmlEncodeSpecialChars(node->doc, reinterpret_cast<const xmlChar*>(value.c_str()));
  xmlNodeSetContent(node, escaped);
  xmlFree(escaped);
}

// A url() token of a style sheet: where its value lies in the text, and the value.
struct CSSToken {
  size_t begin = 0, end = 0;
  std::string value;
};

// The url() tokens as a scanner sees them that skips blanks and matches in
// any case: after "url(", up to the next ")" (or the end), trimmed of blanks,
// then of quotes, then of blanks again. An empty url() ends the list.
std::vector<CSSToken> cssURLTokens(std::string_view css) {
  std::vector<CSSToken> tokens;
  std::string lower = platform::asciiLowercase(css);
  size_t pos = 0;
  for (;;) {
    size_t at = lower.find("url(", pos);
    if (at == std::string::npos) break;
    size_t begin = at + 4;
    while (begin < css.size() && isBlank(css[begin])) begin++;
    size_t close = css.find(')', begin);
    size_t end = close == std::string_view::npos ? css.size() : close;
    if (end == begin) break;
    pos = end;
    while (begin < end && isBlank(css[end - 1])) end--;
    while (begin < end && (css[begin] == '"' || css[begin] == '\'')) begin++;
    while (begin < end && (css[end - 1] == '"' || css[end - 1] == '\'')) end--;
    while (begin < end && isBlank(css[begin])) begin++;
    while (begin < end && isBlank(css[end - 1])) end--;
    tokens.push_back({begin, end, std::string(css.substr(begin, end - begin))});
  }
  return tokens;
}

// The style sheet with the value of each url() token replaced where the
// lookup has one; nothing when none is.
template <class Lookup>
std::optional<nr_internal::NRPageValue> rewriteCSSURLs(std::string_view css, Lookup&& lookup) {
  nr_internal::NRPageValue out;
  auto appendText = [&](std::string_view text) {
    if (out.empty() || !out.back().bytes.empty()) out.emplace_back();
    out.back().text.append(text);
  };
  size_t copied = 0;
  for (const auto& token : cssURLTokens(css)) {
    auto replacement = lookup(token.value);
    if (!replacement) continue;
    appendText(css.substr(copied, token.begin - copied));
    for (const auto& piece : *replacement) {
      appendText(piece.text);
      out.back().bytes = piece.bytes;
    }
    copied = token.end;
  }
  if (copied == 0) return std::nullopt;
  appendText(css.substr(copied));
  return out;
}

int effectivePort(const URL& url) {
  if (auto port = url.port()) return *port;
  return platform::asciiLowercase(url.scheme()) == "https" ? 443 : 80;
}

bool sameOrigin(const URL& a, const URL& b) {
  return platform::asciiLowercase(a.scheme()) == platform::asciiLowercase(b.scheme()) &&
         platform::asciiLowercase(a.host()) == platform::asciiLowercase(b.host()) &&
         effectivePort(a) == effectivePort(b);
}

platform::ErrorPtr pageError(long code, std::string description, platform::ErrorPtr underlying = nullptr) {
  return nr_internal::makeError(code, std::move(description), std::move(underlying));
}

// What the page's references are replaced with, worked out once per
// reference: a relative path, or a data URI whose bytes the page's writer
// encodes as it writes them out.
class Replacements {
 public:
  struct Entry {
    std::string contentType, dataPath;
    Data data;
  };
  Replacements(std::map<std::string, Entry> entries, int mode, std::string pageFile)
      : entries_(std::move(entries)), mode_(mode), pageFile_(std::move(pageFile)) {}

  const std::optional<nr_internal::NRPageValue>& operator()(const std::string& reference) {
    auto done = done_.find(reference);
    if (done == done_.end()) done = done_.emplace(reference, contentFor(reference)).first;
    return done->second;
  }

 private:
  std::optional<nr_internal::NRPageValue> contentFor(const std::string& reference) const {
    auto it = entries_.find(reference);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    if (mode_ == NRWebPageRequest::kNRReplaceWithLocalPaths) {
      if (e.dataPath.empty()) return std::nullopt;
      return nr_internal::NRPageValue{{NRWebPageRequest::relativePathTo(e.dataPath, pageFile_), {}}};
    }
    // The bytes as fetched, or as put in the file (a style sheet or frame
    // rewritten in its turn).
    Data bytes = e.data;
    if (bytes.empty() && !e.dataPath.empty()) bytes = FileManager::contentsOfFile(e.dataPath).value_or(Data());
    if (bytes.empty() || e.contentType.empty()) return std::nullopt;
    return nr_internal::NRPageValue{{"data:" + e.contentType + ";base64,", std::move(bytes)}};
  }

  std::map<std::string, Entry> entries_;
  std::map<std::string, std::optional<nr_internal::NRPageValue>> done_;
  int mode_;
  std::string pageFile_;
};

// Writes all the bytes to a file descriptor.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Evaluates the reference expression and visits its nodes from the last to
// the first; answers an error message when the expression cannot be run.
template <class Visit>
std::optional<std::string> visitReferences(xmlDocPtr doc, Visit&& visit) {
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  if (!context) return "Error: unable to create new XPath context";
  xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(kResourceXPath), context);
  if (!result) {
    xmlXPathFreeContext(context);
    return "Error: unable to evaluate XPath expression!";
  }
  if (xmlNodeSetPtr nodes = result->nodesetval) {
    for (int i = nodes->nodeNr - 1; i >= 0; --i) {
      xmlNodePtr node = nodes->nodeTab[i];
      if (!node) continue;
      visit(node, lowercase(node->parent ? node->parent->name : nullptr), lowercase(node->name));
      // Out of the set, so that freeing it never looks at a node that changed.
      if (node->type != XML_NAMESPACE_DECL) nodes->nodeTab[i] = nullptr;
    }
  }
  xmlXPathFreeObject(result);
  xmlXPathFreeContext(context);
  return std::nullopt;
}

// Writes the document through libxml2's save interface (HTML output, no XML declaration).
bool saveDocument(xmlDocPtr doc, xmlSaveCtxtPtr context) {
  if (!context) return false;
  bool ok = xmlSaveDoc(context, doc) >= 0;
  return xmlSaveClose(context) >= 0 && ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// The relay: the resources' delegate and progress delegates, and the
// resource queue's delegate.

class NRWebPageRelay : public NRHTTPRequestDelegate, public NRProgressDelegate {
 public:
  explicit NRWebPageRelay(std::weak_ptr<NRWebPageRequest> page) : page_(std::move(page)) {}

  void externalResourceFetchSucceeded(NRHTTPRequest& r) {
    if (auto page = page_.lock()) page->externalResourceFetchSucceeded(r);
  }
  void externalResourceFetchFailed(NRHTTPRequest& r) {
    if (auto page = page_.lock()) page->externalResourceFetchFailed(r);
  }
  void finishedFetchingExternalResources(NRNetworkQueue& q) {
    if (auto page = page_.lock()) page->finishedFetchingExternalResources(q);
  }

  bool implements(Callback callback) const override {
    if (callback == Callback::Redirected) return false;  // not one of the messages relayed
    auto d = topDelegate();
    return d && d->implements(callback);
  }
  void requestStarted(NRHTTPRequest& r) override {
    relay([&](auto& d) { d.requestStarted(r); });
  }
  void requestDidReceiveResponseHeaders(NRHTTPRequest& r, const Dictionary& headers) override {
    relay([&](auto& d) { d.requestDidReceiveResponseHeaders(r, headers); });
  }
  void requestWillRedirectToURL(NRHTTPRequest& r, const URL& url) override {
    relay([&](auto& d) { d.requestWillRedirectToURL(r, url); });
  }
  void requestFinished(NRHTTPRequest& r) override {
    relay([&](auto& d) { d.requestFinished(r); });
  }
  void requestFailed(NRHTTPRequest& r) override {
    relay([&](auto& d) { d.requestFailed(r); });
  }
  void requestDidReceiveData(NRHTTPRequest& r, const Data& data) override {
    relay([&](auto& d) { d.requestDidReceiveData(r, data); });
  }
  void authenticationNeededForRequest(NRHTTPRequest& r) override {
    relay([&](auto& d) { d.authenticationNeededForRequest(r); });
  }
  void proxyAuthenticationNeededForRequest(NRHTTPRequest& r) override {
    relay([&](auto& d) { d.proxyAuthenticationNeededForRequest(r); });
  }

  bool implementsProgress(ProgressCallback callback) const override {
    auto listener = progressListener(callback);
    return listener && listener->implementsProgress(callback);
  }
  void requestDidReceiveBytes(NRHTTPRequest& r, int64_t n) override {
    if (auto l = progressListener(ProgressCallback::ReceivedBytes)) l->requestDidReceiveBytes(r, n);
  }
  void requestIncrementDownloadSizeBy(NRHTTPRequest& r, int64_t n) override {
    if (auto l = progressListener(ProgressCallback::IncrementDownloadSize)) l->requestIncrementDownloadSizeBy(r, n);
  }
  void requestDidSendBytes(NRHTTPRequest& r, int64_t n) override {
    if (auto l = progressListener(ProgressCallback::SentBytes)) l->requestDidSendBytes(r, n);
  }
  void requestIncrementUploadSizeBy(NRHTTPRequest& r, int64_t n) override {
    if (auto l = progressListener(ProgressCallback::IncrementUploadSize)) l->requestIncrementUploadSizeBy(r, n);
  }

 private:
  // The caller's page: messages climb from page to parent up to it.
  NRWebPageRequestPtr top() const {
    auto page = page_.lock();
    while (page) {
      auto parent = page->parentRequest();
      if (!parent) break;
      page = parent;
    }
    return page;
  }
  std::shared_ptr<NRHTTPRequestDelegate> topDelegate() const {
    auto page = top();
    return page ? page->delegate() : nullptr;
  }
  // Once the caller's page has ended (its resources cancelled after a
  // failure report theirs later), its delegate has heard the last of it.
  template <class Send>
  void relay(Send&& send) const {
    auto page = top();
    if (!page || page->isFinished()) return;
    if (auto d = page->delegate()) send(*d);
  }
  std::shared_ptr<NRProgressDelegate> progressListener(ProgressCallback callback) const {
    auto page = top();
    if (!page) return nullptr;
    switch (callback) {
      case ProgressCallback::ReceivedBytes:
      case ProgressCallback::IncrementDownloadSize: return page->downloadProgressDelegate();
      case ProgressCallback::SentBytes:
      case ProgressCallback::IncrementUploadSize: return page->uploadProgressDelegate();
      default: return nullptr;  // a fraction of a resource is no fraction of the page
    }
  }

  std::weak_ptr<NRWebPageRequest> page_;
};

// ---------------------------------------------------------------------------
// Creation and properties

NRWebPageRequest::NRWebPageRequest(std::optional<URL> url) : NRHTTPRequest(std::move(url)) {}

NRWebPageRequest::~NRWebPageRequest() {
  if (externalResourceQueue_) externalResourceQueue_->cancelAllOperations();
  if (doc_) xmlFreeDoc(static_cast<xmlDocPtr>(doc_));
}

NRWebPageRequestPtr NRWebPageRequest::requestWithURL(std::optional<URL> url) {
  return std::make_shared<NRWebPageRequest>(std::move(url));
}

NRHTTPRequestPtr NRWebPageRequest::makeRequest(std::optional<URL> url) const {
  return std::make_shared<NRWebPageRequest>(std::move(url));
}

int NRWebPageRequest::urlReplacementMode() const {
  std::lock_guard<std::mutex> g(pageLock_);
  return urlReplacementMode_;
}
void NRWebPageRequest::setUrlReplacementMode(int mode) {
  std::lock_guard<std::mutex> g(pageLock_);
  urlReplacementMode_ = mode;
}
bool NRWebPageRequest::shouldIgnoreExternalResourceErrors() const {
  std::lock_guard<std::mutex> g(pageLock_);
  return shouldIgnoreExternalResourceErrors_;
}
void NRWebPageRequest::setShouldIgnoreExternalResourceErrors(bool fail) {
  std::lock_guard<std::mutex> g(pageLock_);
  shouldIgnoreExternalResourceErrors_ = fail;
}
int NRWebPageRequest::webContentType() const {
  std::lock_guard<std::mutex> g(pageLock_);
  return webContentType_;
}
NRWebPageRequestPtr NRWebPageRequest::parentRequest() const {
  std::lock_guard<std::mutex> g(pageLock_);
  return parentRequest_;
}
void NRWebPageRequest::setParentRequest(const NRWebPageRequestPtr& parent) {
  std::lock_guard<std::mutex> g(pageLock_);
  parentRequest_ = parent;
}
std::shared_ptr<NRNetworkQueue> NRWebPageRequest::externalResourceQueue() const {
  std::lock_guard<std::mutex> g(pageLock_);
  return externalResourceQueue_;
}

Dictionary NRWebPageRequest::resourceList() const {
  std::lock_guard<std::mutex> g(pageLock_);
  platform::DictionaryBuilder list;
  for (const auto& [reference, resource] : resourceList_) {
    platform::DictionaryBuilder entry;
    if (!resource.contentType.empty()) entry.set("ContentType", platform::Value(resource.contentType));
    if (!resource.dataPath.empty()) entry.set("DataPath", platform::Value(resource.dataPath));
    if (!resource.data.empty()) entry.set("Data", platform::Value(resource.data));
    list.set(reference, platform::Value(entry.build()));
  }
  return list.build();
}

// ---------------------------------------------------------------------------
// Class operations

std::vector<std::string> NRWebPageRequest::CSSURLsFromString(std::string_view css) {
  std::vector<std::string> urls;
  for (auto& token : cssURLTokens(css)) urls.push_back(std::move(token.value));
  return urls;
}

std::string NRWebPageRequest::relativePathTo(const std::string& target, const std::string& fromPath) {
  std::vector<std::string> to = platform::pathComponents(target);
  std::vector<std::string> from = platform::pathComponents(fromPath);
  if (from.empty()) return {};
  size_t differs = from.size();
  for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
    if (from[i] != to[i]) {
      differs = i;
      break;
    }
  }
  if (differs == from.size()) return {};
  std::string path;
  for (size_t up = from.size() - differs - 1; up > 0; --up) path = platform::appendingPathComponent(path, "..");
  for (size_t i = differs; i < to.size(); ++i) path = platform::appendingPathComponent(path, to[i]);
  return path;
}

// ---------------------------------------------------------------------------
// After the download (the request's thread, under its lock, then the file queue)

void NRWebPageRequest::buildRequestHeaders() {
  // The caller's own headers, before the request adds cookies, credentials or
  // validators of its own: these are what its resources are sent.
  Dictionary headers = requestHeaders();
  {
    std::lock_guard<std::mutex> g(pageLock_);
    if (!callerHeaders_) callerHeaders_ = std::move(headers);
  }
  NRHTTPRequest::buildRequestHeaders();
}

void NRWebPageRequest::markAsFinished() {
  if (!error()) return;
  // A page that failed fetches nothing more.
  if (auto queue = externalResourceQueue()) queue->cancelAllOperations();
  NRHTTPRequest::markAsFinished();
}

void NRWebPageRequest::finishAsOrdinaryRequest() {
  setComplete(true);
  NRHTTPRequest::requestFinished();
  NRHTTPRequest::markAsFinished();
}

int NRWebPageRequest::depth() const {
  int depth = 0;
  for (auto page = parentRequest(); page; page = page->parentRequest()) depth++;
  return depth;
}

void NRWebPageRequest::requestFinished() {
  setComplete(false);
  // A HEAD request ahead of a resource, or a page the cache answered (the
  // page saved before): nothing to parse.
  const bool cached = didUseCachedResponse();
  if (isMainRequestHEAD() || (cached && keptAt().empty())) {
    finishAsOrdinaryRequest();
    return;
  }
  // A resource answered with an error status is no resource (its body would
  // be the server's error page).
  int status = responseStatusCode();
  if (!cached && parentRequest() && (status < 200 || status > 299)) {
    setComplete(true);
    failWithError(pageError(kNRResourceStatusErrorType,
                            platform::format("Unable to fetch '%@': the server answered %d",
                                             url() ? url()->absoluteString() : std::string(), status)));
    return;
  }
  // A resource that is only kept (an image, a sound, a page nested too deep
  // or answered from the cache) counts as finished at once, so that the
  // resource queue starts the next; its file and cache entry are written in
  // the background, and its page is written once they are.
  auto parent = parentRequest();
  if (parent && (cached || contentTypeToParse() == kNRWebContentOther)) {
    auto me = std::static_pointer_cast<NRWebPageRequest>(self());
    // The page counts this resource from now on, but the worker gets it only
    // once this request's lock is free (it reads the body under that lock):
    // handed over now, it would wake only to wait for the lock.
    platform::DispatchGroup keeping = parent->keeping_;
    keeping.enter();
    std::function<void()> handOver = [job = KeptResource{[me, cached] {
                                                           if (me->keepBody(true) && !cached)
                                                             me->storeInCacheFromFileWork();
                                                         },
                                                         std::make_shared<GroupLeaver>(keeping)}] {
      keepOnWriter(job);
    };
    if (!nr_internal::NRDeferredReports::defer(handOver)) handOver();
    finishAsOrdinaryRequest();
    return;
  }
  onFileQueue([](NRWebPageRequest& page) {
    if (page.keepBody(false)) page.processDownload();
  });
}

std::string NRWebPageRequest::keptAt() const {
  std::lock_guard<std::mutex> g(pageLock_);
  return keepAt_;
}

bool NRWebPageRequest::keepBody(bool finished) {
  const std::string path = keptAt();
  if (path.empty()) return true;
  const Data body = responseData();
  // A compressed body that does not inflate is no body.
  const bool whole = !body.empty() || rawResponseData().empty();
  if (whole && nr_internal::replaceFileWithBytes(path, body.view())) {
    // From here on the request is one with its body in that file, never compressed.
    setResponseHeaders(nr_internal::withoutHeader(responseHeaders(), "Content-Encoding"));
    setResponseData(Data());
    setDownloadDestinationPath(path);
    if (finished)
      if (auto parent = parentRequest()) parent->keptBody(std::string(userInfo()["Path"].stringView()), body);
    return true;
  }
  auto failure = pageError(kNRFileManagementError, platform::format("Failed to write to file at path '%@'", path));
  if (!finished) {
    failWithError(failure);
  } else if (auto parent = parentRequest()) {
    parent->keptBodyLost(std::string(userInfo()["Path"].stringView()), failure);
  }
  return false;
}

void NRWebPageRequest::keptBodyLost(const std::string& reference, const platform::ErrorPtr& failure) {
  std::lock_guard<std::mutex> g(pageLock_);
  lostReferences_.push_back(reference);
  if (!lostResource_) lostResource_ = failure;
}

void NRWebPageRequest::keptBody(const std::string& reference, const Data& bytes) {
  {
    std::lock_guard<std::mutex> g(pageLock_);
    if (urlReplacementMode_ == kNRLeavePageAsDownloaded || urlReplacementMode_ == kNRReplaceWithLocalPaths) return;
  }
  // A copy, made here off the network thread: the fetched bytes go back to
  // the network thread's memory at once, for its next download, instead of
  // it taking fresh memory from the system for every one.
  const Data copy(bytes.bytes(), bytes.size());
  std::lock_guard<std::mutex> g(pageLock_);
  for (auto& [key, resource] : resourceList_)
    if (key == reference) resource.keptBytes = copy;
}

int NRWebPageRequest::contentTypeToParse() const {
  if (depth() >= kNRMaximumNestingDepth) return kNRWebContentOther;
  std::string type = platform::asciiLowercase(headerValue(responseHeaders(), "Content-Type").value_or(""));
  type = type.substr(0, type.find(';'));
  if (type == "text/html" || type == "text/xhtml" || type == "text/xhtml+xml" || type == "application/xhtml+xml")
    return kNRWebContentHTML;
  if (type == "text/css") return kNRWebContentCSS;
  return kNRWebContentOther;
}

void NRWebPageRequest::onFileQueue(std::function<void(NRWebPageRequest&)> work) {
  auto me = std::static_pointer_cast<NRWebPageRequest>(self());
  if (isSynchronous()) {
    work(*me);
    return;
  }
  fileQueue()->async([me, work = std::move(work)] {
    // A page cancelled meanwhile has ended already.
    if (!me->isCancelled()) work(*me);
  });
}

void NRWebPageRequest::storeResponseInCache() {
  // A HEAD request's answer goes in at once; a download once what becomes of
  // it is known (storeAndFinish(), or after the page is written).
  if (isMainRequestHEAD()) NRHTTPRequest::storeResponseInCache();
}

void NRWebPageRequest::storeInCacheFromFileWork() {
  // Neither under the request's lock nor the progress lock, which the request
  // thread takes for every download's end and progress: it never waits for
  // these files, and stores of several resources run side by side.
  auto cache = downloadCache();
  if (cache && !didUseCachedResponse()) cache->storeResponseForRequest(*this, secondsToCache());
}

void NRWebPageRequest::storeAndFinish() {
  storeInCacheFromFileWork();
  finishAsOrdinaryRequest();
}

void NRWebPageRequest::processDownload() {
  {
    std::lock_guard<std::mutex> g(pageLock_);
    webContentType_ = kNRWebContentOther;
  }
  switch (contentTypeToParse()) {
    case kNRWebContentHTML: parseAsHTML(); return;
    case kNRWebContentCSS: parseAsCSS(); return;
    default: storeAndFinish(); return;
  }
}

std::optional<std::string> NRWebPageRequest::encodingName() const {
  // Only a character set the server named is imposed on the parser: without
  // one, libxml2 reads the page's own declaration (a meta element, a BOM)
  // instead of taking the HTTP default, Latin-1, for a UTF-8 page.
  auto contentType = headerValue(responseHeaders(), "Content-Type");
  if (!contentType || platform::asciiLowercase(*contentType).find("charset=") == std::string::npos) return std::nullopt;
  // The Unicode forms by their byte order: libxml2's own name for either
  // order of UTF-16 ("UTF-16") reads little-endian, and for UTF-32 big-endian.
  switch (responseEncoding()) {
    case platform::kUTF16BigEndianStringEncoding: return "UTF-16BE";
    case platform::kUTF16LittleEndianStringEncoding: return "UTF-16LE";
    case platform::kUTF32BigEndianStringEncoding: return "UTF-32BE";
    case platform::kUTF32LittleEndianStringEncoding: return "UTF-32LE";
    default: break;
  }
  xmlCharEncoding encoding;
  switch (responseEncoding()) {
    case platform::kASCIIStringEncoding: encoding = XML_CHAR_ENCODING_ASCII; break;
    case platform::kJapaneseEUCStringEncoding: encoding = XML_CHAR_ENCODING_EUC_JP; break;
    case platform::kUTF8StringEncoding: encoding = XML_CHAR_ENCODING_UTF8; break;
    case platform::kISOLatin1StringEncoding: encoding = XML_CHAR_ENCODING_8859_1; break;
    case platform::kShiftJISStringEncoding: encoding = XML_CHAR_ENCODING_SHIFT_JIS; break;
    case platform::kISOLatin2StringEncoding: encoding = XML_CHAR_ENCODING_8859_2; break;
    case platform::kISO2022JPStringEncoding: encoding = XML_CHAR_ENCODING_2022_JP; break;
    default: return std::nullopt;
  }
  const char* name = xmlGetCharEncodingName(encoding);
  return name ? std::optional<std::string>(name) : std::nullopt;
}

std::vector<std::string> NRWebPageRequest::ownAndAncestorURLs() const {
  std::vector<std::string> urls;
  for (const auto& u : {url(), originalURL()})
    if (u) urls.push_back(u->withoutFragment().absoluteString());
  std::lock_guard<std::mutex> g(pageLock_);
  urls.insert(urls.end(), ancestorURLs_.begin(), ancestorURLs_.end());
  return urls;
}

bool NRWebPageRequest::hasAncestorWithURL(const URL& resource) const {
  // The ancestors' addresses were handed down when this resource was made:
  // a resource never takes a page's request lock while it holds its own.
  const std::vector<std::string> urls = ownAndAncestorURLs();
  return std::find(urls.begin(), urls.end(), resource.withoutFragment().absoluteString()) != urls.end();
}

void NRWebPageRequest::addURLToFetch(const std::string& reference, ResourceList& list) const {
  std::string_view ref = platform::trim(reference);
  if (ref.size() < 5) return;
  if (platform::asciiLowercase(ref.substr(0, 5)) == "data:") return;
  auto base = url();
  auto resolved = base ? URL::parse(ref, *base) : std::nullopt;
  if (!resolved) return;
  // Only web resources; never a page this one is part of (it would archive itself without end).
  std::string scheme = platform::asciiLowercase(resolved->scheme());
  if (scheme != "http" && scheme != "https") return;
  if (hasAncestorWithURL(*resolved)) return;
  for (const auto& [key, resource] : list)
    if (key == ref) return;
  list.emplace_back(std::string(ref), Resource{});
}

void NRWebPageRequest::parseAsHTML() {
  {
    std::lock_guard<std::mutex> g(pageLock_);
    webContentType_ = kNRWebContentHTML;
  }
  std::string path = downloadDestinationPath();
  Data body = path.empty() ? responseData() : Data();
  auto encoding = encodingName();
  const char* encodingArgument = encoding ? encoding->c_str() : nullptr;

  // The references as the page gives them, collected under the document
  // lock and only checked (resolved, deduplicated) afterwards.
  std::vector<std::string> references;
  xmlDocPtr doc = nullptr;
  std::optional<std::string> problem;
  {
    std::lock_guard<std::mutex> g(documentLock());
    initialiseParser();
    if (!path.empty()) {
      // Through a parser context: htmlReadFile takes the encoding as if from
      // a meta element, and so refuses every form of UTF-16 and UTF-32.
      if (htmlParserCtxtPtr context = htmlNewParserCtxt()) {
        doc = htmlCtxtReadFile(context, path.c_str(), encodingArgument, kHTMLParseOptions);
        htmlFreeParserCtxt(context);
      }
    } else if (body.size() <= static_cast<size_t>(INT_MAX)) {
      doc = htmlReadMemory(body.empty() ? "" : reinterpret_cast<const char*>(body.bytes()),
                           static_cast<int>(body.size()), "", encodingArgument, kHTMLParseOptions);
    }
    // A document without a root element (an empty page) is no page.
    if (doc && !xmlDocGetRootElement(doc)) {
      xmlFreeDoc(doc);
      doc = nullptr;
    }
    if (doc) {
      problem = visitReferences(doc, [&](xmlNodePtr node, const std::string& parent, const std::string& name) {
        std::string content = contentOf(node);
        if (parent == "link") {
          xmlChar* rel = xmlGetProp(node->parent, reinterpret_cast<const xmlChar*>("rel"));
          bool stylesheet = lowercase(rel) == "stylesheet";
          xmlFree(rel);
          if (stylesheet) references.push_back(std::move(content));
        } else if (name == "style") {
          for (auto& u : CSSURLsFromString(content)) references.push_back(std::move(u));
        } else if (parent == "source" || parent == "audio") {
          std::string extension = platform::asciiLowercase(platform::pathExtension(content));
          if (extension != "ogg" && extension != "ogv" && extension != "webm") references.push_back(std::move(content));
        } else if (parent != "a") {
          references.push_back(std::move(content));
        }
      });
    }
  }
  if (!doc) {
    failWithError(pageError(kNRUnableToProcessPageErrorType, "Error: unable to parse reponse XML"));
    return;
  }
  ResourceList list;
  if (!problem)
    for (const auto& reference : references) addURLToFetch(reference, list);
  if (problem || list.empty()) {
    std::lock_guard<std::mutex> g(documentLock());
    xmlFreeDoc(doc);
  }
  if (problem) {
    failWithError(pageError(kNRUnableToProcessPageErrorType, *problem));
    return;
  }
  if (list.empty()) {
    storeAndFinish();  // nothing to fetch: the page stays as downloaded
    return;
  }
  {
    std::lock_guard<std::mutex> g(pageLock_);
    doc_ = doc;
    resourceList_ = std::move(list);
  }
  fetchExternalResources();
}

void NRWebPageRequest::parseAsCSS() {
  {
    std::lock_guard<std::mutex> g(pageLock_);
    webContentType_ = kNRWebContentCSS;
  }
  std::optional<std::string> text;
  platform::ErrorPtr fileError;
  std::string path = downloadDestinationPath();
  if (!path.empty()) {
    if (auto bytes = FileManager::contentsOfFile(path, &fileError))
      text = platform::convertToUTF8(bytes->span(), responseEncoding());
  } else {
    // An empty style sheet is a style sheet.
    text = responseData().empty() ? std::optional<std::string>("") : responseString();
  }
  if (!text) {
    failWithError(pageError(kNRUnableToReadPageErrorType, "Unable to read HTML string from response", fileError));
    return;
  }
  ResourceList list;
  for (const auto& u : CSSURLsFromString(*text)) addURLToFetch(u, list);
  if (list.empty()) {
    storeAndFinish();
    return;
  }
  {
    std::lock_guard<std::mutex> g(pageLock_);
    resourceList_ = std::move(list);
  }
  fetchExternalResources();
}

// ---------------------------------------------------------------------------
// Fetching the resources

Dictionary NRWebPageRequest::headersForResource(const URL& resource) const {
  std::optional<Dictionary> caller;
  {
    std::lock_guard<std::mutex> g(pageLock_);
    caller = callerHeaders_;
  }
  Dictionary headers = caller ? *caller : requestHeaders();
  // The page's login and cookies stay with the page's own server.
  auto page = url();
  if (page && !sameOrigin(*page, resource))
    headers = nr_internal::withoutHeader(nr_internal::withoutHeader(headers, "Cookie"), "Authorization");
  return headers;
}

std::string NRWebPageRequest::cachePathForRequest(const NRHTTPRequest& request) const {
  if (auto cache = downloadCache())
    if (auto path = cache->pathToStoreCachedResponseDataForRequest(request)) return *path;
  std::string key = platform::hexString(platform::md5(request.url()->absoluteString()), true);
  return platform::appendingPathComponent(platform::Sandbox::cachesDirectory(), key + ".html");
}

void NRWebPageRequest::fetchExternalResources() {
  auto me = std::static_pointer_cast<NRWebPageRequest>(self());
  std::shared_ptr<NRNetworkQueue> previous;
  std::shared_ptr<NRWebPageRelay> relay;
  std::vector<std::string> keys;
  int mode;
  bool failOnResourceErrors;
  {
    std::lock_guard<std::mutex> g(pageLock_);
    previous = externalResourceQueue_;
    if (!relay_) relay_ = std::make_shared<NRWebPageRelay>(me);
    relay = relay_;
    for (const auto& entry : resourceList_) keys.push_back(entry.first);
    mode = urlReplacementMode_;
    failOnResourceErrors = shouldIgnoreExternalResourceErrors_;
  }
  if (previous) previous->cancelAllOperations();

  auto queue = NRNetworkQueue::queue();
  queue->setDelegate(relay);
  queue->setShouldCancelAllRequestsOnFailure(failOnResourceErrors);
  queue->setShowAccurateProgress(showAccurateProgress());
  queue->setRequestDidFinishSelector(NRRequestSelector::of(&NRWebPageRelay::externalResourceFetchSucceeded));
  queue->setRequestDidFailSelector(NRRequestSelector::of(&NRWebPageRelay::externalResourceFetchFailed));
  queue->setQueueDidFinishSelector(NRQueueSelector::of(&NRWebPageRelay::finishedFetchingExternalResources));
  {
    std::lock_guard<std::mutex> g(pageLock_);
    externalResourceQueue_ = queue;
  }
  // A page cancelled while it was parsed fetches nothing.
  if (isCancelled()) {
    queue->cancelAllOperations();
    return;
  }

  URL base = *url();
  const std::vector<std::string> ancestors = ownAndAncestorURLs();
  bool toFiles = !downloadDestinationPath().empty();
  auto cache = downloadCache();
  int policy = cachePolicy(), storage = cacheStoragePolicy();
  for (const std::string& key : keys) {
    auto resourceURL = URL::parse(key, base);
    auto resource = std::make_shared<NRWebPageRequest>(resourceURL);
    resource->setRequestHeaders(headersForResource(*resourceURL));
    resource->setDownloadCache(cache);
    resource->setCachePolicy(policy);
    resource->setCacheStoragePolicy(storage);
    resource->setUserInfo({{"Path", key}});
    resource->setParentRequest(me);
    {
      std::lock_guard<std::mutex> g(resource->pageLock_);
      resource->ancestorURLs_ = ancestors;
    }
    std::string keepAt = toFiles ? cachePathForRequest(*resource) : std::string();
    resource->setUrlReplacementMode(mode);
    // A style sheet or frame treats its own resources' errors as the page does.
    resource->setShouldIgnoreExternalResourceErrors(failOnResourceErrors);
    resource->setShouldResetDownloadProgress(false);
    resource->setDelegate(relay);
    resource->setUploadProgressDelegate(relay);
    resource->setDownloadProgressDelegate(relay);
    // Fetched into memory: the file is written on the file queue, off the network thread.
    if (toFiles) {
      std::lock_guard<std::mutex> g(resource->pageLock_);
      resource->keepAt_ = std::move(keepAt);
    }
    queue->addOperation(resource);
  }
  queue->go();
}

void NRWebPageRequest::externalResourceFetchSucceeded(NRHTTPRequest& request) {
  std::string key(request.userInfo()["Path"].stringView());
  std::string contentType = headerValue(request.responseHeaders(), "Content-Type").value_or("application/octet-stream");
  bool toFiles = !downloadDestinationPath().empty();
  auto* resource = dynamic_cast<NRWebPageRequest*>(&request);
  std::string dataPath = !toFiles ? std::string() : resource ? resource->keptAt() : request.downloadDestinationPath();
  Data data = toFiles ? Data() : request.responseData();
  std::lock_guard<std::mutex> g(pageLock_);
  for (auto& [reference, resource] : resourceList_) {
    if (reference != key) continue;
    resource.contentType = contentType;
    resource.dataPath = dataPath;
    resource.data = data;
  }
}

void NRWebPageRequest::externalResourceFetchFailed(NRHTTPRequest& request) {
  auto queue = externalResourceQueue();
  if (queue && queue->shouldCancelAllRequestsOnFailure()) {
    if (auto e = request.error()) failWithError(e);
  }
}

// ---------------------------------------------------------------------------
// Writing the page (the file queue)

void NRWebPageRequest::finishedFetchingExternalResources(NRNetworkQueue& queue) {
  {
    std::lock_guard<std::mutex> g(pageLock_);
    if (&queue != externalResourceQueue_.get()) return;  // an earlier queue
  }
  // The page is written once its resources' files and cache entries are.
  if (isSynchronous()) {
    (void)keeping_.wait();
    writeAndFinish();
    return;
  }
  keeping_.notify(fileQueue(), [me = std::static_pointer_cast<NRWebPageRequest>(self())] {
    if (!me->isCancelled()) me->writeAndFinish();
  });
}

void NRWebPageRequest::writeAndFinish() {
  int mode, type;
  platform::ErrorPtr lost;
  bool failOnResourceErrors;
  {
    std::lock_guard<std::mutex> g(pageLock_);
    mode = urlReplacementMode_;
    type = webContentType_;
    lost = lostResource_;
    failOnResourceErrors = shouldIgnoreExternalResourceErrors_;
    // Its report may have come after it was lost.
    for (const auto& reference : lostReferences_)
      for (auto& [key, resource] : resourceList_)
        if (key == reference) resource = Resource{};
  }
  // A resource whose file could not be written failed as any other would.
  if (lost && failOnResourceErrors) {
    void* doc;
    {
      std::lock_guard<std::mutex> g(pageLock_);
      doc = std::exchange(doc_, nullptr);
    }
    if (doc) {
      std::lock_guard<std::mutex> g(documentLock());
      xmlFreeDoc(static_cast<xmlDocPtr>(doc));
    }
    failWithError(lost);
    return;
  }
  if (type == kNRWebContentHTML) {
    writeHTML();
  } else if (type == kNRWebContentCSS && mode != kNRLeavePageAsDownloaded && !error()) {
    writeCSS();
  }
  if (!parentRequest()) updateProgressIndicator(downloadProgressDelegate(), contentLength(), contentLength());
  // What is kept now is never compressed; the page goes into the cache as it
  // was written, never before.
  setResponseHeaders(nr_internal::withoutHeader(responseHeaders(), "Content-Encoding"));
  if (auto cache = downloadCache()) cache->storeResponseForRequest(*this, secondsToCache());
  setComplete(true);
  NRHTTPRequest::requestFinished();
  NRHTTPRequest::markAsFinished();
}

bool NRWebPageRequest::writeHTML() {
  xmlDocPtr doc;
  int mode;
  std::map<std::string, Replacements::Entry> entries;
  {
    std::lock_guard<std::mutex> g(pageLock_);
    doc = static_cast<xmlDocPtr>(std::exchange(doc_, nullptr));
    mode = urlReplacementMode_;
    for (const auto& [reference, resource] : resourceList_)
      entries[reference] = {resource.contentType, resource.dataPath,
                            resource.keptBytes.empty() ? resource.data : resource.keptBytes};
  }
  if (!doc) return false;
  if (mode == kNRLeavePageAsDownloaded || error()) {
    std::lock_guard<std::mutex> g(documentLock());
    xmlFreeDoc(doc);
    return true;
  }
  URL base = *url();
  const std::string destination = downloadDestinationPath();
  const std::string temporary = destination.empty() ? std::string() : nr_internal::temporarySibling(destination);
  Replacements replacements(std::move(entries), mode, destination);
  std::optional<std::string> problem;
  // The page goes to a temporary file beside the destination, or into memory.
  int fd = -1;
  std::string inMemory;
  bool written = false;
  {
    std::lock_guard<std::mutex> g(documentLock());
    nr_internal::NRPageValues values;
    problem = visitReferences(doc, [&](xmlNodePtr node, const std::string& parent, const std::string& name) {
      std::string content = contentOf(node);
      if (name == "style") {
        if (auto rewritten = rewriteCSSURLs(content, replacements)) values[node] = std::move(*rewritten);
      } else if (mode == kNRReplaceWithLocalPaths && parent == "a") {
        if (auto absolute = URL::parse(platform::trim(content), base))
          values[node] = {{absolute->absoluteString(), {}}};
      } else if (const auto& replacement = replacements(std::string(platform::trim(content)))) {
        values[node] = *replacement;
      }
    });
    if (!problem && !destination.empty())
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!problem && (destination.empty() || fd >= 0)) {
      auto sink = [&](std::string_view run) {
        if (fd >= 0) return writeAll(fd, run);
        inMemory.append(run);
        return true;
      };
      auto result = nr_internal::writeHTMLPage(doc, values, sink);
      if (result == nr_internal::NRPageWriteResult::Unsupported) {
        // Through libxml2's own serialiser, with the values in the document.
        inMemory.clear();
        bool restarted = fd < 0 || (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0);
        for (const auto& [node, value] : values)
          setContent(const_cast<xmlNodePtr>(node), nr_internal::expandedPageValue(value));
        xmlBufferPtr buffer = restarted ? xmlBufferCreate() : nullptr;
        if (buffer && saveDocument(doc, xmlSaveToBuffer(buffer, nullptr, XML_SAVE_NO_DECL)))
          written = sink(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                                          static_cast<size_t>(xmlBufferLength(buffer))));
        if (buffer) xmlBufferFree(buffer);
      } else {
        written = result == nr_internal::NRPageWriteResult::Written;
      }
    }
    xmlFreeDoc(doc);
  }
  if (problem) {
    failWithError(pageError(kNRUnableToProcessPageErrorType, *problem));
    return false;
  }
  if (!destination.empty()) {
    if (fd >= 0 && ::close(fd) != 0) written = false;
    // The saved page replaces the downloaded one in one step, unless the page
    // was cancelled while it was written (its caller may have let go of the
    // destination already).
    if (written && (isCancelled() || ::rename(temporary.c_str(), destination.c_str()) != 0)) written = false;
    if (!written) FileManager::removeItem(temporary);
    if (!written) {
      failWithError(
          pageError(kNRFileManagementError, platform::format("Failed to write to file at path '%@'", destination)));
      return false;
    }
  } else if (written) {
    setResponseData(Data::fromString(std::move(inMemory)));
  }
  return written;
}

bool NRWebPageRequest::writeCSS() {
  std::map<std::string, Replacements::Entry> entries;
  int mode;
  {
    std::lock_guard<std::mutex> g(pageLock_);
    mode = urlReplacementMode_;
    for (const auto& [reference, resource] : resourceList_)
      entries[reference] = {resource.contentType, resource.dataPath,
                            resource.keptBytes.empty() ? resource.data : resource.keptBytes};
  }
  std::string destination = downloadDestinationPath();
  platform::StringEncoding encoding = responseEncoding();
  std::optional<std::string> text;
  if (!destination.empty()) {
    if (auto bytes = FileManager::contentsOfFile(destination)) text = platform::convertToUTF8(bytes->span(), encoding);
  } else {
    text = responseData().empty() ? std::optional<std::string>("") : responseString();
  }
  if (!text) {
    failWithError(pageError(kNRUnableToProcessPageErrorType, "Error: unable to read response CSS from disk"));
    return false;
  }
  Replacements replacements(std::move(entries), mode, destination);
  auto pieces = rewriteCSSURLs(*text, replacements);
  if (!pieces) return true;
  std::string rewritten = nr_internal::expandedPageValue(*pieces);
  if (rewritten == *text) return true;
  auto bytes = platform::convertFromUTF8(rewritten, encoding);
  std::string_view view =
      bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view();
  if (!bytes || (!destination.empty() && !nr_internal::replaceFileWithBytes(destination, view))) {
    failWithError(pageError(kNRUnableToProcessPageErrorType, "Error: unable to write response CSS to disk"));
    return false;
  }
  if (destination.empty()) setResponseData(Data(bytes->data(), bytes->size()));
  return true;
}
