#include "guide/Constants.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "guide/ArrayFormat.h"
#include "guide/HexColor.h"
#include "platform/core/Format.h"

namespace {

// Read by the tile sources on their drawing threads.
std::atomic<bool> gTestEnvironment{false};
std::atomic<int32_t> gTileHostCounter{0};

std::mutex gHostsMutex;
// Never destroyed: the map's tile threads may still ask for a host while the
// process exits, after static objects are gone.
Constants::Hosts& hostsLocked() {
  static auto* hosts = new Constants::Hosts{
      .guide = "www.ysportal.invalid",
      .guideTest = "test.ysportal.invalid",
      .placeName = "stedsnavn.invalid",
      .tileCache = "opencache%@.kartdata.invalid",
      .trailTile = "tiles.ysportal.invalid",
      .trailTileTest = "test-tiles.ysportal.invalid",
  };
  return *hosts;
}

int32_t advanceTileHostCounter() {
  int32_t current = gTileHostCounter.load(std::memory_order_relaxed);
  int32_t next;
  do {
    next = (current + 1) % 3;
  } while (!gTileHostCounter.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

constexpr std::array<std::string_view, 11> kPaths = {
    "%@/app/",
    "%@",
    "%@/kommentar/app/",
    "api/turapi/hentspor?turid=%@",
    "api/kartapi/hentobjekteriboundingbox?n=%f&s=%f&e=%f&w=%f",
    "api/kartapi/hentobjekt?id=%@",
    "api/finnapi/autocomplete",
    "SKWS3Index/ssr/sok?navn=%@*&maxAnt=%d&eksakteForst=true&epsgKode=4326",
    "gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=%d&x=%d&y=%d&format=image/png",
    "tilestache/vmk_%@/%d/%d/%d.png",
    "",
};

}  // namespace

Constants::Hosts Constants::hosts() {
  std::lock_guard lock(gHostsMutex);
  return hostsLocked();
}

void Constants::setHosts(Hosts hosts) {
  std::lock_guard lock(gHostsMutex);
  hostsLocked() = std::move(hosts);
}

std::string Constants::apiProtocol(bool secure) { return secure ? "https" : "http"; }

std::string Constants::apiHost(Endpoint type) {
  const int32_t counter = advanceTileHostCounter();
  const bool test = isTestEnvironmentEnabled();
  std::lock_guard lock(gHostsMutex);
  const Hosts& h = hostsLocked();
  switch (type) {
    case kStadnamn: return h.placeName;
    case kTileCache: {
      static constexpr std::array<std::string_view, 3> kSuffixes = {"", "2", "3"};
      return platform::format(h.tileCache, kSuffixes[static_cast<size_t>(counter)]);
    }
    case kTrailTile: return test ? h.trailTileTest : h.trailTile;
    default: return test ? h.guideTest : h.guide;
  }
}

std::optional<std::string_view> Constants::apiPath(Endpoint type) {
  if (type < 0 || type >= static_cast<long>(kPaths.size())) return std::nullopt;
  return kPaths[static_cast<size_t>(type)];
}

std::string Constants::apiEndpoint(Endpoint type) {
  const std::string host = apiHost(type);
  const auto path = apiPath(type);
  return path ? platform::format("%@/%@", host, *path) : platform::format("%@/%@", host, platform::Value());
}

namespace {

// Appends the text with every "//" made "/", pair by pair from the left.
void appendFolded(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') ++i;
  }
}

// The place-name address around the searched text for one host and count:
// the part before the text as a parsed URL, the part after it folded. The
// whole address is the head's text, the folded text and the tail; folding
// each part alone gives the same as folding them together because the head
// does not end and the tail does not start with "/".
struct PlaceNameAddress {
  bool made = false;
  std::string host;
  int count = 0;
  std::optional<platform::URL> head;  // nothing: the address is made in full
  std::string tail;
};

PlaceNameAddress placeNameAddress(const std::string& host, int count) {
  PlaceNameAddress address{true, host, count, std::nullopt, {}};
  const std::string_view path = kPaths[Constants::kStadnamn];
  const size_t at = path.find("%@");
  if (at == std::string_view::npos || host.find('%') != std::string::npos) return address;
  const std::string before = host + "/" + std::string(path.substr(0, at));
  // The conversions after the text take the arguments after it: the count.
  const std::string after = platform::format(path.substr(at + 2), count);
  if (before.find('%') != std::string::npos || before.back() == '/' || after.empty() || after.front() == '/')
    return address;
  address.head = Constants::prependProtocolToUrl(before);
  appendFolded(address.tail, after);
  return address;
}

}  // namespace

std::optional<platform::URL> Constants::prependProtocolToUrl(std::string_view text, bool secure) {
  std::string folded;
  folded.reserve(text.size());
  appendFolded(folded, text);
  return platform::URL::parse(platform::format("%@://%@", apiProtocol(secure), folded));
}

std::optional<platform::URL> Constants::coreSiteUrl(std::string_view path) {
  return prependProtocolToUrl(platform::addingPercentEscapes(platform::format(apiEndpoint(kCoreSite), path)));
}

std::optional<platform::URL> Constants::coreShareUrl(std::string_view path) {
  return prependProtocolToUrl(platform::format(apiEndpoint(kCoreShare), path));
}

std::optional<platform::URL> Constants::coreCommentsUrl(std::string_view path) {
  return prependProtocolToUrl(platform::format(apiEndpoint(kCoreComments), path));
}

std::optional<platform::URL> Constants::turSporUrl(std::string_view objectId) {
  return prependProtocolToUrl(platform::format(apiEndpoint(kTurSpor), objectId));
}

std::optional<platform::URL> Constants::kartBoundingBoxUrlWithNorth(const BoundingBox& box) {
  return prependProtocolToUrl(
      platform::format(apiEndpoint(kKartBoundingBox), box.north, box.south, box.east, box.west));
}

std::optional<platform::URL> Constants::kartIdUrl(std::string_view objectId) {
  return prependProtocolToUrl(platform::format(apiEndpoint(kKartId), objectId));
}

std::optional<platform::URL> Constants::finnUrl() { return prependProtocolToUrl(apiEndpoint(kFinn)); }

std::optional<platform::URL> Constants::stadnamnUrl(std::string_view text, int count) {
  // Made for every keystroke of a search: the address before the text is
  // parsed once per host and count, and only what follows it is checked.
  advanceTileHostCounter();  // as every look-up of a host does
  std::lock_guard lock(gHostsMutex);
  static auto* kept = new PlaceNameAddress;  // used until the process ends
  const std::string& host = hostsLocked().placeName;
  if (!kept->made || kept->host != host || kept->count != count) *kept = placeNameAddress(host, count);
  if (!kept->head)
    return prependProtocolToUrl(platform::format(host + "/" + std::string(kPaths[kStadnamn]), text, count));
  std::string rest;
  rest.reserve(text.size() + kept->tail.size());
  appendFolded(rest, text);
  rest += kept->tail;
  return kept->head->followedBy(rest);
}

std::optional<std::string> Constants::apiUrl(Endpoint type, const platform::Array& arguments) {
  auto text = stringWithFormat(apiEndpoint(type), arguments);
  if (!text) return std::nullopt;
  auto url = prependProtocolToUrl(*text);
  if (!url) return std::nullopt;
  return url->absoluteString();
}

void Constants::setTestEnvironmentEnabled(bool enabled) { gTestEnvironment.store(enabled); }

bool Constants::isTestEnvironmentEnabled() { return gTestEnvironment.load(); }

platform::Color Constants::COLOR_ANORAKK() { return colorWith8BitRed(255, 88, 83); }
platform::Color Constants::COLOR_TEXT() { return colorWith8BitRed(6, 6, 6); }
platform::Color Constants::COLOR_LIGHT_RED() { return colorWith8BitRed(248, 215, 220); }
platform::Color Constants::COLOR_RED() { return colorWith8BitRed(181, 14, 33); }
platform::Color Constants::COLOR_BLUE() { return colorWith8BitRed(0, 65, 116); }
platform::Color Constants::COLOR_GREEN() { return colorWith8BitRed(0, 138, 68); }
platform::Color Constants::COLOR_BLACK() { return platform::Color::black(); }
// Its blue lies between two 8-bit steps.
platform::Color Constants::COLOR_CABIN_RED() { return {219 / 255.0f, 41 / 255.0f, 32.5f / 255.0f, 1}; }
platform::Color Constants::COLOR_CABIN_BLUE() { return colorWith8BitRed(0, 103, 187); }
