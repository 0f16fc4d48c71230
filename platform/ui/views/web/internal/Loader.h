#pragma once
// Loading a page and its pictures: HTTP(S) through URLConnection with the
// shared cookie storage and URL cache, "data:" addresses, and "file:" ones
// inside the application's temporary directory.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/text/URL.h"
#include "platform/ui/views/web/internal/Page.h"

namespace platform::web {

/// Percent-decoding into bytes (anything not a valid escape stays as it is).
std::string percentDecoded(std::string_view s);

struct DataURL {
  std::string mimeType;
  std::string charset;
  Data bytes;
};
/// "data:[type][;charset=..][;base64],payload"; nothing when malformed.
std::optional<DataURL> decodeDataURL(std::string_view text);

/// The file a "file:" URL names when it lies inside the temporary directory
/// (symbolic links and ".." resolved first); nothing otherwise.
std::optional<std::string> temporaryFilePath(const URL& url);
/// How a file of the temporary directory shows: as text, a picture or HTML
/// (by its extension).
std::string mimeTypeOfFile(const std::string& path);

/// The URL's scheme in lower case.
std::string schemeOf(const URL& url);
inline bool isHTTP(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace platform::web

namespace platform {

// One load: the page's request under way, then its pictures. Holds the view
// by a plain pointer that the view clears when the load ends or the view goes.
struct WebView::Loader : URLConnectionDelegate, std::enable_shared_from_this<WebView::Loader> {
  WebView* view = nullptr;
  URLRequest request;
  URLConnectionPtr connection;
  std::shared_ptr<URLResponse> response;
  std::string body;
  size_t maximum = kDefaultMaximumPageLength;
  std::shared_ptr<Page> page;
  size_t picturesPending = 0;
  bool documentDone = false;
  // Set while a turn of the main loop that holds this load shows its page:
  // a page that needs nothing more is then finished in that same turn.
  bool finishInThisTurn = false;

  // How the load goes on once allowed, by its address's scheme (given HTML
  // and "about:" pages are shown straight away).
  /// The page shown in a coming turn (if this is still the view's load).
  void showSoon(std::shared_ptr<Page> shown);
  /// The load fails with the code in a coming turn (if still the view's load).
  void failSoon(long code);
  /// A "data:" address holds its page.
  void decodeDataPage();
  /// A "file:" address is read only inside the temporary directory.
  void readTemporaryFile();
  /// HTTP(S): the cached answer where the request's policy allows, else the network.
  void loadFromCacheOrNetwork();

  void cancel();
  /// The cookies stored for an HTTP(S) request's address go out with it.
  static void sendCookies(URLRequest& r);
  /// The cookies an answer sets are stored.
  static void keepCookies(const std::shared_ptr<URLResponse>& r);

  std::optional<URLRequest> connectionWillSendRequest(URLConnection&, URLRequest next,
                                                      const std::shared_ptr<URLResponse>& redirectResponse) override;
  void connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& r) override;
  void connectionDidReceiveData(URLConnection&, const Data& data) override;
  void connectionDidFinishLoading(URLConnection&) override;
  void connectionDidFailWithError(URLConnection&, const ErrorPtr& error) override;

  void tooLong();
  /// The page of the answer (or of the cached answer) read.
  std::shared_ptr<Page> makePage();
  /// Starts the pictures of the page; those over the network count in picturesPending.
  void loadPictures(const std::shared_ptr<Page>& p);
};

}  // namespace platform
