/*
 * Fetches a page and its pictures from data: addresses, files in the temporary directory, the
 * cache or the network. Each way of loading the page ends in showPage or fail on the view, and the
 * local and cached ones post that call to the view instead of making it at once. For the network,
 * the connection calls back with redirects, the response, data and the end, while the body grows
 * under a size limit. Pictures are loaded separately, once their page is handed to loadPictures,
 * and cancel cuts the loader off from its view.
 */
#include "platform/ui/views/web/internal/Loader.h"

#include <limits.h>
#include <stdlib.h>

#include "platform/crypto/Base64.h"
#include "platform/files/FileManager.h"
#include "platform/files/MIMEType.h"
#include "platform/files/Sandbox.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLError.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/text/Unicode.h"
#include "platform/ui/views/web/internal/Document.h"
#include "platform/ui/views/web/internal/Markup.h"

namespace platform::web {

std::string percentDecoded(std::string_view s) {
  // Gives -1 for anything that isn't a hex digit, which leaves a malformed escape as it is:
  // "%41%zz" becomes "A%zz", and a "%4" at the end is copied unchanged.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<DataURL> decodeDataURL(std::string_view text) {
  text = trim(text, kHTMLSpace);
  if (text.size() < 5 || asciiLowercase(text.substr(0, 5)) != "data:") return std::nullopt;
  text.remove_prefix(5);
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string header = asciiLowercase(text.substr(0, comma));
  std::string_view payload = text.substr(comma + 1);
  DataURL out;
  bool base64 = false;
  size_t start = 0;
  // Runs one past the end so that the last part is handled like the others. The first part is the
  // type, recognised by start still being 0. For "data:;base64,aGk=" the first part is empty, the
  // second sets base64, the type falls back to text/plain and the bytes are "hi".
  for (size_t i = 0; i <= header.size(); ++i) {
    if (i < header.size() && header[i] != ';') continue;
    std::string part(trim(std::string_view(header).substr(start, i - start), kHTMLSpace));
    if (start == 0)
      out.mimeType = part;
    else if (part == "base64")
      base64 = true;
    else if (part.starts_with("charset="))
      out.charset = part.substr(8);
    start = i + 1;
  }
  if (out.mimeType.empty()) out.mimeType = "text/plain";
  // Percent escapes are undone before base64, so padding written as "%3D" is read as "=".
  std::string decoded = percentDecoded(payload);
  if (base64) {
    auto bytes = base64Decode(decoded, Base64DecodingOptions{.ignoreUnknownCharacters = true});
    if (!bytes) return std::nullopt;
    out.bytes = std::move(*bytes);
  } else {
    out.bytes = Data::fromString(decoded);
  }
  return out;
}

std::optional<std::string> temporaryFilePath(const URL& url) {
  // Only files on this machine qualify: the host has to be empty or localhost.
  if (!url.host().empty() && url.host() != "localhost") return std::nullopt;
  std::string path = url.path();
  char resolved[PATH_MAX];
  char tmp[PATH_MAX];
  // Links and ".." are resolved before the comparison, so a path that merely looks as if it were
  // inside doesn't pass. A file that doesn't exist fails here too.
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  // The directory itself may be reached through a link, so both sides are compared in resolved
  // form.
  if (!::realpath(Sandbox::temporaryDirectory().c_str(), tmp)) return std::nullopt;
  // The slash keeps a sibling with the same beginning out: "/tmp2/a" starts with "/tmp" but not
  // with "/tmp/".
  std::string inside = std::string(tmp) + "/";
  std::string file = resolved;
  if (!file.starts_with(inside) || FileManager::isDirectory(file)) return std::nullopt;
  return file;
}

std::string schemeOf(const URL& url) { return asciiLowercase(url.scheme()); }

std::string mimeTypeOfFile(const std::string& path) {
  // The types the view shows other than HTML.
  std::string type = mimeTypeForPath(path).value_or("");
  return type == "text/plain" || type == "image/png" || type == "image/jpeg" ? type : "text/html";
}

}  // namespace platform::web

namespace platform {

using web::isHTTP;
using web::schemeOf;
using web::temporaryFilePath;

const ImagePtr& web::Picture::load() {
  // Pictures from data: addresses are decoded on the first call only. The flag is cleared
  // beforehand, so a failed decoding isn't tried again and leaves the image as it was.
  if (deferred) {
    deferred = false;
    if (auto data = decodeDataURL(src)) image = Image::imageWithData(data->bytes);
  }
  return image;
}

void WebView::Loader::showSoon(std::shared_ptr<Page> shown) {
  view->post([self = shared_from_this(), shown = std::move(shown)](WebView& view) {
    // Another load may have begun before the posted call runs. A loader that is no longer the
    // view's current one then does nothing.
    if (view.loader_ != self) return;
    self->finishInThisTurn = true;
    view.showPage(shown);
  });
}

void WebView::Loader::failSoon(long code) {
  // The address is copied now, so the error names the one that was requested at the time of the
  // failure.
  view->post([self = shared_from_this(), code, url = request.url()](WebView& view) {
    if (view.loader_ == self) view.fail(makeURLError(code, url));
  });
}

void WebView::Loader::decodeDataPage() {
  const URL& url = request.url();
  auto data = web::decodeDataURL(url.absoluteString());
  if (!data) {
    failSoon(kURLErrorBadURL);
  } else if (data->bytes.size() > maximum) {
    failSoon(kURLErrorDataLengthExceedsMaximum);
  } else {
    std::string text(data->bytes.view());
    showSoon(web::readPage(text, data->mimeType, data->charset, url));
  }
}

void WebView::Loader::readTemporaryFile() {
  const URL& url = request.url();
  auto path = temporaryFilePath(url);
  auto size = path ? FileManager::fileSize(*path) : std::nullopt;
  // The size is checked before the content is read, so a file over the limit is never brought into
  // memory.
  auto bytes = size && *size <= maximum ? FileManager::contentsOfFile(*path) : std::nullopt;
  if (!path) {
    // Covers everything temporaryFilePath refuses, a missing file included.
    failSoon(kURLErrorNoPermissionsToReadFile);
  } else if (size && *size > maximum) {
    failSoon(kURLErrorDataLengthExceedsMaximum);
  } else if (!bytes) {
    failSoon(kURLErrorResourceUnavailable);
  } else {
    std::string text(bytes->view());
    showSoon(web::readPage(text, web::mimeTypeOfFile(*path), "", url));
  }
}

void WebView::Loader::loadFromCacheOrNetwork() {
  if (auto cached = URLCache::sharedURLCache()->responseForRequest(request)) {
    // Fills the same fields a connection would, so makePage works alike for both.
    response = cached->response;
    body.assign(cached->data.view());
    showSoon(makePage());
  } else if (request.cachePolicy() == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
    failSoon(kURLErrorResourceUnavailable);
  } else {
    // Done after the cache lookup, so the lookup sees the request without the cookies added here.
    sendCookies(request);
    connection = URLConnection::create(request, shared_from_this());
  }
}

void WebView::Loader::cancel() {
  // Cleared first, so callbacks that still arrive find no view to report to.
  view = nullptr;
  if (connection) connection->cancel();
  connection.reset();
}

void WebView::Loader::sendCookies(URLRequest& r) {
  if (!isHTTP(schemeOf(r.url()))) return;
  std::string cookies = HTTPCookieStorage::sharedHTTPCookieStorage().cookieHeaderForURL(r.url());
  (void)r.setValue(cookies.empty() ? std::nullopt : std::optional<std::string_view>(cookies), "Cookie");
}

void WebView::Loader::keepCookies(const std::shared_ptr<URLResponse>& r) {
  // Without an HTTP response, a null pointer included, there are no header fields to read.
  auto http = std::dynamic_pointer_cast<HTTPURLResponse>(r);
  if (!http) return;
  auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(http->headerFields(), http->url());
  if (!cookies.empty()) HTTPCookieStorage::sharedHTTPCookieStorage().setCookies(cookies, http->url());
}

std::optional<URLRequest> WebView::Loader::connectionWillSendRequest(
    URLConnection&, URLRequest next, const std::shared_ptr<URLResponse>& redirectResponse) {
  // Cookies set by the redirect are stored before those for the next request are collected, so
  // that the next request can already carry them.
  keepCookies(redirectResponse);
  sendCookies(next);
  // From here on the cache entry, the errors and the page's address go by the redirected request.
  request = next;
  return next;
}

void WebView::Loader::connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& r) {
  keepCookies(r);
  response = r;
  // The body starts anew with each response.
  body.clear();
  // The length is checked to be positive before the cast, since a negative one would turn into a
  // huge unsigned number.
  if (r->expectedContentLength() > 0 && static_cast<uint64_t>(r->expectedContentLength()) > maximum) tooLong();
}

void WebView::Loader::connectionDidReceiveData(URLConnection&, const Data& data) {
  body.append(data.view());
  // Checked on each piece as well, because the announced length may be absent or wrong.
  if (body.size() > maximum) tooLong();
}

void WebView::Loader::connectionDidFinishLoading(URLConnection&) {
  connection.reset();
  // Only HTTP responses go into the cache, under the last request after any redirects.
  if (response && isHTTP(schemeOf(request.url())))
    URLCache::sharedURLCache()->storeCachedResponse(response, Data::fromString(body), request);
  if (view) view->showPage(makePage());
}

void WebView::Loader::connectionDidFailWithError(URLConnection&, const ErrorPtr& error) {
  connection.reset();
  if (view) view->fail(error);
}

void WebView::Loader::tooLong() {
  if (connection) connection->cancel();
  connection.reset();
  body.clear();
  if (view) view->fail(makeURLError(kURLErrorDataLengthExceedsMaximum, request.url()));
}

std::shared_ptr<WebView::Page> WebView::Loader::makePage() {
  std::string mime = response ? response->mimeType() : "text/html";
  std::string encoding = response ? response->textEncodingName() : "";
  // The response's address is preferred, and the request's stands in if there is no response or
  // its address is empty.
  URL url = response && !response->url().empty() ? response->url() : request.url();
  return web::readPage(body, mime, encoding, url);
}

void WebView::Loader::loadPictures(const std::shared_ptr<Page>& p) {
  page = p;
  // The callbacks hold the loader weakly, so pictures on their way don't keep it alive.
  std::weak_ptr<Loader> weak = weak_from_this();
  for (size_t i = 0; i < p->pictures.size(); ++i) {
    web::Picture& picture = p->pictures[i];
    if (picture.settled) continue;
    // Marks the picture as dealt with, so a further call skips it. Each way out below leaves it
    // so, whether there is an image or not, except for a network request, which takes the mark
    // back until its answer comes.
    picture.settled = true;
    std::string_view src = trim(picture.src, web::kHTMLSpace);
    if (src.empty()) continue;
    if (src.size() >= 5 && asciiLowercase(src.substr(0, 5)) == "data:") {
      // Decoding waits for Picture::load, which may never be needed.
      picture.deferred = true;
      continue;
    }
    picture.url = p->resolve(src);
    if (!picture.url) continue;
    std::string scheme = schemeOf(*picture.url);
    if (scheme == "file") {
      if (auto path = temporaryFilePath(*picture.url)) {
        auto size = FileManager::fileSize(*path);
        if (size && *size <= maximum) picture.image = Image::imageWithContentsOfFile(*path);
      }
      continue;
    }
    if (!isHTTP(scheme)) continue;
    URLRequest r(*picture.url, request.cachePolicy(), request.timeoutInterval());
    if (auto cached = URLCache::sharedURLCache()->responseForRequest(r)) {
      picture.image = Image::imageWithData(cached->data);
      continue;
    }
    // This policy forbids the network, so a picture missing from the cache stays without an image.
    if (r.cachePolicy() == URLRequestCachePolicy::ReturnCacheDataDontLoad) continue;
    sendCookies(r);
    picture.settled = false;
    // Raised once for each request sent and lowered in its callback, whether or not an image came.
    ++picturesPending;
    const size_t limit = maximum;
    URLConnection::sendAsynchronousRequest(
        r, DispatchQueue::main(),
        [weak, i, r, limit](const std::shared_ptr<URLResponse>& resp, const Data& data, const ErrorPtr&) {
          auto self = weak.lock();
          // The loader may be gone, or hold a page with fewer pictures, by the time the answer
          // arrives.
          if (!self || !self->page || i >= self->page->pictures.size()) return;
          keepCookies(resp);
          web::Picture& pic = self->page->pictures[i];
          pic.settled = true;
          auto http = std::dynamic_pointer_cast<HTTPURLResponse>(resp);
          // Anything but a complete answer within the limit is neither cached nor decoded, yet the
          // picture counts as settled and the view is told.
          if (http && http->statusCode() == 200 && data.size() <= limit) {
            URLCache::sharedURLCache()->storeCachedResponse(resp, data, r);
            pic.image = Image::imageWithData(data);
          }
          if (self->picturesPending > 0) --self->picturesPending;
          if (self->view) self->view->pictureArrived();
        });
  }
}

}  // namespace platform
