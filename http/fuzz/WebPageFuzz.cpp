// libFuzzer target for the page archiver's reading and rewriting of HTML and
// style sheets. The input's first byte picks the page's type (HTML or CSS)
// and the replacement mode; the rest is the page as downloaded. Its resources
// are answered by a download cache that is never allowed to load: two stored
// resources (a picture and a style sheet) and a failure for everything else,
// so nothing leaves the process. The page finishes, failed with an error or
// with a body that is not empty (unless it came empty).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/NRDownloadCache.h"
#include "http/NRWebPageRequest/NRWebPageRequest.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/TempDir.h"

namespace {

const platform::URL kPage = *platform::URL::parse("http://127.0.0.1:9/dir/page.html");

class Answered : public NRWebPageRequest {
 public:
  using NRWebPageRequest::NRWebPageRequest;
  void answer(std::string_view type, const platform::Data& body) {
    setResponseHeaders(platform::Dictionary{{"Content-Type", platform::Value(type)}});
    setResponseData(body);
  }
  void finish() { requestFinished(); }
};

std::shared_ptr<NRDownloadCache> cache() {
  static testsupport::TempDir dir("ysportal-fuzz");
  static const std::shared_ptr<NRDownloadCache> shared = [] {
    auto c = std::make_shared<NRDownloadCache>();
    c->setStoragePath(dir.file("cache").string());
    c->setShouldRespectCacheControlHeaders(false);
    auto store = [&](std::string_view url, std::string_view type, std::string_view body) {
      auto r = std::make_shared<Answered>(platform::URL::parse(url));
      r->answer(type, platform::Data::fromString(body));
      c->storeResponseForRequest(*r, 1e9);
    };
    store("http://127.0.0.1:9/dir/a.png", "image/png", std::string_view("\x89PNG\r\n\x1a\n", 8));
    store("http://127.0.0.1:9/style.css", "text/css", "body { background: url(dir/a.png) }");
    return c;
  }();
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool css = data[0] & 1;
  const int mode = (data[0] >> 1) % 3;
  platform::Data body(data + 1, size - 1);

  auto page = std::make_shared<Answered>(kPage);
  page->setDownloadCache(cache());
  page->setCachePolicy(kNRCacheNeverLoad);
  page->setUrlReplacementMode(mode);
  page->answer(css ? "text/css" : "text/html; charset=utf-8", body);
  page->finish();
  if (!platform::RunLoop::main().runUntil([&] { return page->complete() || page->error(); }, std::chrono::seconds(30)))
    std::abort();  // the page never finished
  if (!page->error() && page->responseData().empty() && !body.empty()) std::abort();
  for (const auto& u : NRWebPageRequest::CSSURLsFromString(body.view()))
    (void)NRWebPageRequest::relativePathTo(u, "/a/b/page.html");
  return 0;
}
