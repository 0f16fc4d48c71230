// libFuzzer target for URLs and cookie dates. The input is a base and a
// reference separated by the first line break (or the reference alone): a URL
// that parses reads back to itself from its text, resolving gives a URL that
// does too, and standardizing twice changes nothing more than once. The whole
// input is also read as a cookie date, which lands on a valid day and time.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/fuzz/FuzzSupport.h"
#include "platform/net/HTTPCookie.h"
#include "platform/text/URL.h"

using namespace platform;

namespace {

void checkURL(const URL& url) {
  auto again = URL::parse(url.absoluteString());
  if (!again || !(*again == url)) platformfuzz::fail();
  (void)url.user(), (void)url.password(), (void)url.port(), (void)url.path(), (void)url.query(), (void)url.fragment();
  (void)url.pathComponents(), (void)url.lastPathComponent(), (void)url.pathExtension();
  (void)url.appendingPathComponent("a b/c"), (void)url.deletingLastPathComponent(), (void)url.withoutFragment();
  URL standard = url.standardized();
  if (!(standard.standardized() == standard)) platformfuzz::fail();
  if (auto port = url.port(); port && (*port < 0 || *port > 65535)) platformfuzz::fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto date = HTTPCookie::parseCookieDate(text)) {
    double seconds = date->secondsSince1970();
    if (!std::isfinite(seconds) || seconds < -11644473600.0) platformfuzz::fail();  // not before 1601
  }

  size_t newline = text.find('\n');
  std::string_view reference = newline == std::string_view::npos ? text : text.substr(newline + 1);
  if (auto url = URL::parse(text)) checkURL(*url);
  if (newline == std::string_view::npos) return 0;
  auto base = URL::parse(text.substr(0, newline));
  if (!base) return 0;
  checkURL(*base);
  if (auto resolved = URL::parse(reference, *base)) checkURL(*resolved);
  return 0;
}
