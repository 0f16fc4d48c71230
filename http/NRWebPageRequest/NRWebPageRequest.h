#pragma once
// A request that saves a web page (or a style sheet) with what it refers to:
// style sheets, scripts, images, frames and media. Once the page is
// downloaded it is parsed, each reference is fetched by a request of this
// class (so style sheets and frames are saved with their own resources), and
// the references in the saved page are rewritten so that it works without a
// network: as data URIs (mode 1) or as relative paths to the resources'
// files (mode 2); mode 0 fetches the resources and leaves the page as it was.
//
//   auto page = NRWebPageRequest::requestWithURL(url);
//   page->addRequestHeader("User-Agent", agent);     // goes with every resource
//   page->setDelegate(store);                        // not retained
//   page->setDownloadDestinationPath(documents + "/" + id);
//   page->setDownloadCache(NRDownloadCache::sharedCache());
//   page->setUrlReplacementMode(NRWebPageRequest::kNRReplaceWithDataURIs);
//   page->setShouldIgnoreExternalResourceErrors(false);
//   page->startAsynchronous();
//
// The saved page is the destination file (or the response body without
// one); resources go to the cache's files (or to Caches/KEY.html without a
// cache). A page served from the cache is the page saved before and is not
// parsed again. The delegate hears of each resource's start, headers,
// finish or failure, at any depth, and last of the page's own end.
//
// A resource that fails (a connection failure, an answer other than 2xx)
// fails the page when shouldIgnoreExternalResourceErrors() is true (the
// default), and is left as written in the page otherwise. Only http and https
// resources are fetched; a page or style sheet referring to itself or to one
// of the pages it is part of is not fetched again, and nothing nested deeper
// than kNRMaximumNestingDepth is parsed for more resources.
//
// Errors ("NRHTTPRequestErrorDomain"): 100 "Unable to read HTML string from
// response"; 101 "Error: unable to parse reponse XML", "Error: unable to
// create new XPath context", "Error: unable to evaluate XPath expression!",
// "Error: unable to read response CSS from disk", "Error: unable to write
// response CSS to disk"; 102 for a resource answered with an error status.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/NRHTTPRequest.h"
#include "http/NRNetworkQueue.h"
#include "platform/runtime/DispatchGroup.h"

class NRWebPageRequest;
class NRWebPageRelay;
using NRWebPageRequestPtr = std::shared_ptr<NRWebPageRequest>;

enum NRWebPageErrorCode : long {
  kNRUnableToReadPageErrorType = 100,
  kNRUnableToProcessPageErrorType = 101,
  kNRResourceStatusErrorType = 102,
};

class NRWebPageRequest : public NRHTTPRequest {
 public:
  enum URLReplacementMode : int {
    kNRLeavePageAsDownloaded = 0,
    kNRReplaceWithDataURIs = 1,  ///< also any value other than 0 and 2
    kNRReplaceWithLocalPaths = 2,
  };
  enum WebContentType : int { kNRWebContentOther = 0, kNRWebContentHTML = 1, kNRWebContentCSS = 2 };
  /// Pages and style sheets nested deeper than this are saved but not parsed.
  static constexpr int kNRMaximumNestingDepth = 6;

  /// Resource errors fail the page (shouldIgnoreExternalResourceErrors() true).
  explicit NRWebPageRequest(std::optional<platform::URL> url);
  ~NRWebPageRequest() override;
  [[nodiscard]] static NRWebPageRequestPtr requestWithURL(std::optional<platform::URL> url);
  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;

  int urlReplacementMode() const;
  void setUrlReplacementMode(int mode);
  bool shouldIgnoreExternalResourceErrors() const;
  void setShouldIgnoreExternalResourceErrors(bool fail);
  /// What the page turned out to be once downloaded.
  int webContentType() const;
  /// The page this one is a resource of (none for the caller's page).
  NRWebPageRequestPtr parentRequest() const;
  void setParentRequest(const NRWebPageRequestPtr& parent);
  /// The queue that fetches this page's resources.
  std::shared_ptr<NRNetworkQueue> externalResourceQueue() const;
  /// Each reference collected from the page (trimmed, as written) with what
  /// its fetch gave: "ContentType", and "DataPath" (with a destination file)
  /// or "Data"; empty for a resource that failed.
  platform::Dictionary resourceList() const;

  /// The values of the url() tokens of a style sheet, unquoted and trimmed;
  /// an empty url() ends the list.
  static std::vector<std::string> CSSURLsFromString(std::string_view css);
  /// The path from the folder of `fromPath` to `target` ("../c/r.png" from
  /// /a/b/page.html to /a/c/r.png); empty when there is none.
  static std::string relativePathTo(const std::string& target, const std::string& fromPath);

 protected:
  void requestFinished() override;
  /// Marks the request finished only when it failed: on success it finishes
  /// once its resources are in.
  void markAsFinished() override;
  void buildRequestHeaders() override;
  /// Only a HEAD request's answer is stored at once: a download goes in once
  /// it is known to stay as it is, a page that is rewritten once written.
  void storeResponseInCache() override;

 private:
  friend class NRWebPageRelay;
  struct Resource {
    std::string contentType;  ///< empty until fetched
    std::string dataPath;
    platform::Data data;
    platform::Data keptBytes;  ///< what was put in dataPath, for a page that embeds it
  };
  using ResourceList = std::vector<std::pair<std::string, Resource>>;

  void finishAsOrdinaryRequest();
  /// Runs `work` on the archiver's file queue (at once for a synchronous
  /// request); not for a page cancelled meanwhile.
  void onFileQueue(std::function<void(NRWebPageRequest&)> work);
  /// After the download, on the file queue: parses the page or finishes.
  void processDownload();
  /// Puts the answer in the download cache from the archiver's own threads
  /// (the file queue, a worker keeping a resource).
  void storeInCacheFromFileWork();
  /// Stores the answer as it is and finishes.
  void storeAndFinish();
  /// Once the resources are in, on the file queue: writes the page and finishes.
  void writeAndFinish();
  bool hasAncestorWithURL(const platform::URL& url) const;
  /// This page's address and first address, then those of the pages above it.
  std::vector<std::string> ownAndAncestorURLs() const;
  int depth() const;
  /// What the download is parsed as: HTML, CSS, or nothing (other types, or too deep).
  int contentTypeToParse() const;
  /// Where a resource's body is kept; empty for one kept in memory.
  std::string keptAt() const;
  /// On the file queue: puts a resource's body, fetched into memory, in its
  /// file. False when that failed: the request fails, or, once `finished`,
  /// its page is told.
  bool keepBody(bool finished);
  /// A finished resource's body could not be kept: the page leaves it as
  /// written, or fails when resource errors fail it.
  void keptBodyLost(const std::string& reference, const platform::ErrorPtr& failure);
  /// A finished resource's body is in its file: a page that embeds it keeps
  /// the bytes, so as not to read them back.
  void keptBody(const std::string& reference, const platform::Data& bytes);
  void parseAsHTML();
  void parseAsCSS();
  std::optional<std::string> encodingName() const;
  void addURLToFetch(const std::string& reference, ResourceList& list) const;
  void fetchExternalResources();
  platform::Dictionary headersForResource(const platform::URL& url) const;
  std::string cachePathForRequest(const NRHTTPRequest& request) const;
  void externalResourceFetchSucceeded(NRHTTPRequest& request);
  void externalResourceFetchFailed(NRHTTPRequest& request);
  void finishedFetchingExternalResources(NRNetworkQueue& queue);
  bool writeHTML();
  bool writeCSS();

  // Every field below; a leaf of the request library's lock order
  // (NRHTTPRequest.h), never held while calling out.
  mutable std::mutex pageLock_;
  int urlReplacementMode_ = kNRLeavePageAsDownloaded;
  bool shouldIgnoreExternalResourceErrors_ = true;
  int webContentType_ = kNRWebContentOther;
  std::shared_ptr<NRWebPageRequest> parentRequest_;
  std::vector<std::string> ancestorURLs_;  // the addresses of the pages above, from the parent
  std::shared_ptr<NRNetworkQueue> externalResourceQueue_;
  ResourceList resourceList_;
  void* doc_ = nullptr;  // the parsed document (libxml2's), from parsing until the page is written
  std::optional<platform::Dictionary> callerHeaders_;
  std::shared_ptr<NRWebPageRelay> relay_;
  platform::DispatchGroup keeping_;          // the resources' files being written (never reassigned)
  std::string keepAt_;                       // a resource's file (see keptAt())
  platform::ErrorPtr lostResource_;          // the first resource whose file could not be written
  std::vector<std::string> lostReferences_;  // the references of all of them
};
