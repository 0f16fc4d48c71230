#include "localservices/LocalServices.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "guide/Direction.h"
#include "guide/ORXCoreObject.h"
#include "guide/ORXDatahandler.h"
#include "json/JsonParser.h"
#include "json/JsonWriter.h"
#include "localservices/Tiles.h"
#include "map/KMMBTilesSource.h"
#include "map/KMTileImage.h"
#include "platform/core/Value.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/location/Location.h"
#include "platform/text/MarkupEscaping.h"
#include "platform/text/URL.h"
#include "platform/text/Unicode.h"

namespace localservices {

namespace {

constexpr std::string_view kFeedbackAddress = "tilbakemelding@ysportal.invalid";
constexpr std::string_view kSignedInUser = "Kari Fjellvik";  // the comment service's invented user
constexpr std::string_view kSessionCookie = "ysp_kommentar";
// One MiB (1 << 20 bytes), handed to every server that make() creates.
constexpr size_t kMaxBodyBytes = 1 << 20;
// The upper bound for maxAnt; the refusal in placeNameSearch() spells the number out, so the two
// must change together.
constexpr long kMaxPlaceNames = 1000;

// --- Requests ----------------------------------------------------------------

// The query's items, percent-decoded; none when an escape is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // Cuts off the item just read. Without a further "&" the rest becomes empty, which ends the
    // loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Decoding comes after splitting, so an escaped "&" or "=" stays part of its text: "n=a%26b&x"
    // gives n = "a&b" and x = "". Without "=" the whole item is the name.
    auto name = platform::removingPercentEscapes(item.substr(0, eq));
    auto value = platform::removingPercentEscapes(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    items.emplace_back(std::move(*name), std::move(*value));
  }
  return items;
}

struct Query {
  std::vector<std::pair<std::string, std::string>> items;
  // The first of several items with the same name wins. Null means the name is absent, while an
  // item without a value gives an empty text. The pointer is into items and lives no longer than
  // the Query.
  const std::string* get(std::string_view name) const {
    for (const auto& [n, v] : items)
      if (n == name) return &v;
    return nullptr;
  }
};

std::optional<Query> queryOf(const HTTPRequest& req) {
  auto items = parseQuery(req.query);
  if (!items) return std::nullopt;
  return Query{std::move(*items)};
}

// The whole text as a finite number, or none.
std::optional<double> parseNumber(std::string_view text) {
  // from_chars skips no white space itself, so the text is trimmed first.
  text = platform::trimmingSpacesAndTabs(text);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The test on end refuses a number with something after it, such as "61.5x". from_chars also
  // reads "inf" and "nan", which is why the value must be finite as well.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Unlike parseNumber() this trims nothing, so " 5" is refused, as are "5.0" and numbers too large
// for a long.
std::optional<long> parseInteger(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A query parameter's whole number; nothing when it is missing or is none.
std::optional<long> integerParameter(const std::string* text) {
  if (!text) return std::nullopt;
  return parseInteger(*text);
}

// Ids in requests: digits, letters and "-" only; anything else is refused before any lookup.
bool isWellFormedId(std::string_view id) {
  // The ranges are compared as plain ASCII, whatever the locale, so a letter such as "ø" is
  // refused. An empty id and one of more than 64 bytes are refused too.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// --- Answers -----------------------------------------------------------------

HTTPResponse json(std::string body) { return HTTPResponse::text(std::move(body), "application/json; charset=utf-8"); }

HTTPResponse html(std::string body, int status = 200) {
  return HTTPResponse::text(std::move(body), "text/html; charset=utf-8", status);
}

HTTPResponse refused(int status, std::string_view why) {
  return HTTPResponse::text(std::string(why) + "\n", "text/plain; charset=utf-8", status);
}

// Appends the request to a log that keeps the last `most` (none: nothing
// is copied): what was asked, without the probe of its client (that belongs
// to the connection).
template <class Request>
void keep(std::deque<Request>& log, const Request& request, size_t most) {
  // Callers hold the mutex of Impl, as other threads copy these logs. With most = 2 and two
  // requests held, a third pushes out the oldest.
  if (most == 0) return;
  log.push_back(request);
  log.back().clientGone = nullptr;
  while (log.size() > most) log.pop_front();
}

std::string writeJSON(const platform::Value& value) {
  auto text = JsonWriter().stringWithObject(value);
  // A value the writer refuses becomes the text null, so the body is still JSON.
  return text ? std::move(*text) : std::string("null");
}

platform::Value optionalNumber(const std::optional<double>& v) { return v ? platform::Value(*v) : platform::Value(); }

// The search compares with this title as well, so on the test host the text "test" finds every
// object of a wanted kind.
std::string titleFor(const GuideObject& o, bool testHost) { return testHost ? "TEST " + o.title : o.title; }

// The GeoJSON Point feature of an object, as the guide's map client reads it.
std::string featureJSON(const GuideObject& o, bool testHost) {
  platform::DictionaryBuilder properties;
  properties.set("title", platform::Value(titleFor(o, testHost)));
  properties.set("primid", platform::Value(o.category));
  properties.set("uuid", platform::Value(o.id));
  properties.set("type", platform::Value(o.typeName()));
  if (o.difficulty) properties.set("difficulty", platform::Value(*o.difficulty));
  if (o.length) properties.set("length", platform::Value(*o.length));
  properties.set("url", platform::Value(o.path));
  platform::DictionaryBuilder feature;
  feature.set("type", platform::Value("Feature"));
  // GeoJSON puts longitude before latitude, the other way round from Location.
  feature.set("geometry", platform::Value(platform::Dictionary{
                              {"type", platform::Value("Point")},
                              {"coordinates", platform::Value(platform::Array{platform::Value(o.longitude),
                                                                              platform::Value(o.latitude)})}}));
  feature.set("properties", platform::Value(properties.build()));
  return writeJSON(platform::Value(feature.build()));
}

std::string trailJSON(const GuideObject& o) {
  platform::ArrayBuilder positions;
  for (const auto& [lon, lat] : o.trail) positions.add(platform::Value(platform::Array{lon, lat}));
  platform::DictionaryBuilder feature;
  feature.set("type", platform::Value("Feature"));
  feature.set("geometry", platform::Value(platform::Dictionary{{"type", platform::Value("LineString")},
                                                               {"coordinates", platform::Value(positions.build())}}));
  feature.set("properties", platform::Value(platform::Dictionary{{"uuid", platform::Value(o.id)}}));
  return writeJSON(platform::Value(feature.build()));
}

// Wraps features that are already text and already joined by commas; an empty text gives an empty
// collection. The wrapper takes 42 bytes, so the 48 reserved spare a second allocation.
std::string collection(std::string_view features) {
  std::string out;
  out.reserve(features.size() + 48);
  out += R"({"type":"FeatureCollection","features":[)";
  out += features;
  out += "]}";
  return out;
}

// A search model, with the distance and direction from `from` when given.
platform::Value searchModel(const GuideObject& o, bool testHost, const std::optional<platform::Location>& from) {
  platform::DictionaryBuilder m;
  m.set("Id", platform::Value(o.id));
  m.set("Tittel", platform::Value(titleFor(o, testHost)));
  m.set("Undertittel", platform::Value(o.typeName()));
  m.set("Metadata", platform::Value(""));
  m.set("KjerneobjektType", platform::Value(o.kind));
  m.set("Latitude", platform::Value(o.latitude));
  m.set("Longitude", platform::Value(o.longitude));
  m.set("Kategori", platform::Value(o.category));
  if (o.difficulty) m.set("Vanskelighetsgrad", platform::Value(*o.difficulty));
  // Lengde is set even for an object without a length, whereas Vanskelighetsgrad is left out when
  // there is none.
  m.set("Lengde", optionalNumber(o.length));
  if (from) {
    const platform::Location to(o.latitude, o.longitude);
    // Whole metres, measured from the position searched for; the direction likewise points from
    // there to the object.
    m.set("Avstand", platform::Value(std::round(from->distanceFromLocation(to))));
    m.set("Himmelretning", platform::Value(ORXCoreObject::directionAsString(directionToLocation(*from, to))));
  }
  m.set("Url", platform::Value(o.path));
  return platform::Value(m.build());
}

// Turns a good answer into the faulty one asked for. TruncatedBody and Slow keep the answer and
// only mark it, so that a body of 1000 bytes is dropped after 500; ServerError replaces it with an
// HTML page, even where a client expects JSON or a picture.
HTTPResponse spoil(HTTPResponse response, LocalServices::Fault fault) {
  switch (fault) {
    case LocalServices::Fault::None: return response;
    case LocalServices::Fault::TruncatedBody: response.dropAfter = response.body.size() / 2; return response;
    case LocalServices::Fault::ServerError:
      return html(
          "<!DOCTYPE html><html><head><title>500</title></head><body><h1>Intern feil</h1>"
          "<p>Tjenesten svarte ikke som den skulle.</p></body></html>",
          500);
    case LocalServices::Fault::Slow: response.neverAnswer = true; return response;
  }
  return response;
}

// A small picture for the object pages: sky, two ridges and a lake, drawn once.
std::string pagePicture() {
  // Painted from back to front, so the order of the fills matters: the lake comes last and covers
  // the foot of the ridges from y 72 to 90.
  auto context = platform::GraphicsContext::createBitmap({160, 90}, 1, true);
  context->setFillColor(platform::Color{0.62f, 0.78f, 0.93f, 1});
  context->fillRect({{0, 0}, {160, 90}});
  context->setFillColor(platform::Color{0.45f, 0.52f, 0.58f, 1});
  context->beginPath();
  context->moveToPoint({0, 70});
  context->addLineToPoint({45, 22});
  context->addLineToPoint({80, 55});
  context->addLineToPoint({115, 15});
  context->addLineToPoint({160, 62});
  context->addLineToPoint({160, 90});
  context->addLineToPoint({0, 90});
  context->closePath();
  context->fillPath();
  context->setFillColor(platform::Color{0.25f, 0.45f, 0.62f, 1});
  context->fillRect({{0, 72}, {160, 18}});
  auto data = context->makeImage()->PNGRepresentation();
  return std::string(reinterpret_cast<const char*>(data.bytes()), data.size());
}

}  // namespace

// -----------------------------------------------------------------------------

struct LocalServices::Impl {
  struct Host {
    // Null until create() has run, so host() may be asked only after that.
    std::unique_ptr<HTTPServer> server;
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  };
  // What a guide host answers from: the normal host, or the test host with "TEST " titles.
  struct GuideData {
    bool testHost = false;
    std::vector<std::string> features;  // per object, in fixture order
  };

  Options options;
  std::shared_ptr<const Fixtures> fixtures;
  // routeGuide() gives the handlers pointers to these two, so they must stay where they are while
  // the servers run. Impl is held by a unique_ptr and does not move.
  GuideData guideData, guideTestData;
  std::string picture;
  // The constructor sets either this or tilesFile, never both; baseTile() chooses by tilesFile.
  std::unique_ptr<BaseMap> baseMap;
  std::shared_ptr<KMMBTilesSource> tilesFile;
  // Atomic because handlers count it up without taking the mutex.
  std::atomic<uint64_t> baseTilesStopped{0};

  // Guards faults, sink, asked and running. The rest is filled before the servers answer and is
  // only read by the handlers here, or looks after itself.
  mutable std::mutex m;
  // One slot for each Route, found by its numeric value, and the same holds for asked. A ninth
  // route needs both arrays to grow.
  std::array<Fault, 8> faults{};
  std::deque<HTTPRequest> sink;
  std::array<std::deque<HTTPRequest>, 8> asked;
  bool running = false;

  Host guide, guideTest, placeNames, trailTiles, trailTilesTest, comments, about, sinkHost, tileCache;

  // Copies the fault out, so the lock is not held while the answer is spoiled.
  Fault faultOf(Route route) const {
    std::lock_guard<std::mutex> g(m);
    return faults[static_cast<size_t>(route)];
  }
  HTTPServer::Handler faulty(Route route, std::function<HTTPResponse(const HTTPRequest&)> handler) {
    // The handler captures this, which is why the destructor stops the servers before Impl goes.
    return [this, route, handler = std::move(handler)](const HTTPRequest& req) {
      {
        // The lock covers the logging alone. Kept any longer it would make requests wait for one
        // another, and faultOf() below takes the same mutex, which cannot be locked twice by one
        // thread.
        std::lock_guard<std::mutex> g(m);
        keep(asked[static_cast<size_t>(route)], req, options.keptRequests);
      }
      HTTPResponse response = handler(req);
      // Refusals go out as they are, so a fault never hides a 400 or 401. The fault is read after
      // the handler has run, so one set in the meantime still counts.
      return response.status >= 400 ? response : spoil(std::move(response), faultOf(route));
    };
  }

  // --- Guide API ----------------------------------------------------------------

  static bool hasApiKey(const HTTPRequest& req) { return req.header("ApiKey") == ORXDatahandler::kApiKey; }

  HTTPResponse boundingBox(const GuideData& data, const HTTPRequest& req) const {
    if (!hasApiKey(req)) return refused(401, "ApiKey missing or wrong");
    auto query = queryOf(req);
    if (!query) return refused(400, "bad query");
    std::array<double, 4> box{};  // n, s, e, w
    static constexpr std::array<std::string_view, 4> kNames = {"n", "s", "e", "w"};
    for (size_t i = 0; i < 4; ++i) {
      const std::string* text = query->get(kNames[i]);
      // A missing edge and one that is no number end in the same refusal.
      auto v = text ? parseNumber(*text) : std::nullopt;
      if (!v) return refused(400, "n, s, e and w must be numbers");
      box[i] = *v;
    }
    const auto [north, south, east, west] = box;
    // Equal edges are allowed and give a box that is a line or a point. As east must not be below
    // west, a box across the 180th meridian is refused.
    if (north < south || east < west) return refused(400, "the box is empty (n < s or e < w)");
    std::string features;
    const auto& objects = fixtures->objects();
    for (size_t i = 0; i < objects.size(); ++i) {
      const GuideObject& o = objects[i];
      // The edges belong to the box, so an object exactly on one is found.
      if (o.latitude <= north && o.latitude >= south && o.longitude <= east && o.longitude >= west) {
        if (!features.empty()) features += ',';
        // features runs parallel to the objects, one text for each, so the same index serves both
        // and nothing is written as JSON again.
        features += data.features[i];
      }
    }
    return json(collection(features));
  }

  HTTPResponse object(const GuideData& data, const HTTPRequest& req) const {
    if (!hasApiKey(req)) return refused(401, "ApiKey missing or wrong");
    auto query = queryOf(req);
    // A broken query leaves id null and so gets the same refusal as a missing one.
    const std::string* id = query ? query->get("id") : nullptr;
    if (!id || !isWellFormedId(*id)) return refused(400, "id must be letters, digits and -");
    const GuideObject* o = fixtures->object(*id);
    // An id nobody has is answered with an empty collection and status 200, unlike in trail(),
    // which answers 404.
    if (!o) return json(collection(""));
    // object() returns a pointer into the fixtures' own vector, so its distance from the start is
    // the index of the finished feature.
    return json(data.features[static_cast<size_t>(o - fixtures->objects().data())]);
  }

  HTTPResponse trail(const HTTPRequest& req) const {
    if (!hasApiKey(req)) return refused(401, "ApiKey missing or wrong");
    auto query = queryOf(req);
    const std::string* id = query ? query->get("turid") : nullptr;
    if (!id || !isWellFormedId(*id)) return refused(400, "turid must be letters, digits and -");
    const GuideObject* o = fixtures->object(*id);
    // Cabins and places carry no trail, so their ids end here as well as unknown ones.
    if (!o || o->trail.empty()) return refused(404, "no such trip");
    return json(trailJSON(*o));
  }

  HTTPResponse search(const GuideData& data, const HTTPRequest& req) const {
    if (req.method != "POST") return refused(405, "POST only");
    if (!hasApiKey(req)) return refused(401, "ApiKey missing or wrong");
    platform::ErrorPtr error;
    platform::Value body = JsonParser().objectWithString(req.body, &error);
    const platform::Dictionary* fields = body.asDictionary();
    if (!fields) return refused(400, "the body is no JSON object");
    // These references, and the string views taken from them, point into body, which has to
    // outlive the search.
    const platform::Value& kindsValue = (*fields)["KjerneobjektTyper"];
    const platform::Value& textValue = (*fields)["Søkestreng"];
    if (!kindsValue.isString() || !textValue.isString())
      return refused(400, "KjerneobjektTyper and Søkestreng are texts");
    const std::string_view kinds = kindsValue.stringView();
    const bool allKinds = kinds.empty();
    // Places are never found by a search. An empty list of kinds stands for all the others;
    // otherwise it is split at commas and trimmed, so "trip, cabin" asks for both.
    auto wanted = [&](const GuideObject& o) {
      if (o.kind == "place") return false;
      if (allKinds) return true;
      size_t at = 0;
      while (at <= kinds.size()) {
        size_t comma = kinds.find(',', at);
        // Without a further comma the length comes out far too large, and substr() cuts it at the
        // end of the text.
        std::string_view kind = platform::trimmingSpacesAndTabs(kinds.substr(at, comma - at));
        if (kind == o.kind) return true;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
      return false;
    };

    platform::ArrayBuilder models;
    const std::string_view text = textValue.stringView();
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
      size_t comma = text.find(',', at);
      parts.push_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    std::optional<double> lon, lat, km;
    // The order is longitude, latitude, radius in kilometres, as in "8.5,61.5,10". Three parts
    // that are not all numbers are searched for as a title, commas included.
    if (parts.size() == 3) lon = parseNumber(parts[0]), lat = parseNumber(parts[1]), km = parseNumber(parts[2]);
    if (lon && lat && km) {
      if (*km < 0 || std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return refused(400, "no such position or radius");
      const platform::Location from(*lat, *lon);
      std::vector<std::pair<double, const GuideObject*>> near;
      for (const GuideObject& o : fixtures->objects()) {
        if (!wanted(o)) continue;
        double metres = from.distanceFromLocation(platform::Location(o.latitude, o.longitude));
        // The radius is turned into metres, so 10 takes in objects up to and including 10000
        // metres away.
        if (metres <= *km * 1000) near.emplace_back(metres, &o);
      }
      // Nearest first; the stable sort leaves objects at equal distance in fixture order, so
      // answers do not vary.
      std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [metres, o] : near) models.add(searchModel(*o, data.testHost, from));
    } else {
      // Both sides are put in lower case and the text may stand anywhere in the title. An empty
      // text is found in every title, so it lists all objects of the wanted kinds.
      const std::string needle = platform::lowercase(text);
      for (const GuideObject& o : fixtures->objects())
        if (wanted(o) && platform::lowercase(titleFor(o, data.testHost)).find(needle) != std::string::npos)
          models.add(searchModel(o, data.testHost, std::nullopt));
    }
    return json(writeJSON(platform::Value(platform::Dictionary{{"Modeller", platform::Value(models.build())}})));
  }

  // --- Place names --------------------------------------------------------------

  HTTPResponse placeNameSearch(const HTTPRequest& req) const {
    auto query = queryOf(req);
    if (!query) return refused(400, "bad query");
    const std::string* name = query->get("navn");
    const auto max = integerParameter(query->get("maxAnt"));
    if (!name || name->find('\0') != std::string::npos) return refused(400, "navn is required");
    if (!max || *max < 1 || *max > kMaxPlaceNames) return refused(400, "maxAnt must be 1 to 1000");
    std::string prefix = *name;
    // Only one star is taken off the end. With or without it the search is by prefix, so "*" alone
    // matches every name.
    if (!prefix.empty() && prefix.back() == '*') prefix.pop_back();
    prefix = platform::lowercase(prefix);
    std::vector<const PlaceName*> exact, starts;
    for (const PlaceName& p : fixtures->placeNames()) {
      const std::string lower = platform::lowercase(p.name);
      if (lower == prefix)
        exact.push_back(&p);
      else if (lower.starts_with(prefix))
        starts.push_back(&p);
    }
    // Whole-name matches go first, each group in file order, so the cut to maxAnt takes names that
    // merely begin with the text before it takes an exact one.
    exact.insert(exact.end(), starts.begin(), starts.end());
    if (exact.size() > static_cast<size_t>(*max)) exact.resize(static_cast<size_t>(*max));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sokRes>\n";
    // Counts the entries that follow, after the cut, not all the matches.
    xml += "  <totaltAntallTreff>" + std::to_string(exact.size()) + "</totaltAntallTreff>\n";
    char number[64];
    for (const PlaceName* p : exact) {
      xml += "  <stedsnavn>\n    <stedsnavn>" + platform::escapingMarkup(p->name, platform::EscapedQuotes::Double) +
             "</stedsnavn>\n";
      xml += "    <ssrId>" + std::to_string(p->registerId) + "</ssrId>\n";
      xml += "    <navnetype>" + platform::escapingMarkup(p->kind, platform::EscapedQuotes::Double) + "</navnetype>\n";
      xml += "    <kommunenavn>" + platform::escapingMarkup(p->municipality, platform::EscapedQuotes::Double) +
             "</kommunenavn>\n";
      xml +=
          "    <fylkesnavn>" + platform::escapingMarkup(p->county, platform::EscapedQuotes::Double) + "</fylkesnavn>\n";
      // Five decimals always, so 8.5 is written as 8.50000.
      std::snprintf(number, sizeof number, "%.5f", p->longitude);
      xml += std::string("    <aust>") + number + "</aust>\n";
      std::snprintf(number, sizeof number, "%.5f", p->latitude);
      xml += std::string("    <nord>") + number + "</nord>\n";
      xml += "    <epsgKode>4326</epsgKode>\n  </stedsnavn>\n";
    }
    xml += "</sokRes>\n";
    return HTTPResponse::text(std::move(xml), "application/xml; charset=utf-8");
  }

  // --- Pages --------------------------------------------------------------------

  // The object whose page path the request's path begins with, and what follows it.
  std::pair<const GuideObject*, std::string_view> pageOf(std::string_view path) const {
    // For "/tur/tur-10001/app/" the segment is "tur-10001", the id after its last dash is "10001"
    // and what follows is "/app/". A path under hytte/ has the id alone as its segment.
    if (path.starts_with('/')) path.remove_prefix(1);
    const bool trip = path.starts_with("tur/");
    if (!trip && !path.starts_with("hytte/")) return {nullptr, {}};
    const size_t idStart = trip ? 4 : 6;
    const size_t end = path.find('/', idStart);
    const std::string_view segment = path.substr(idStart, end == std::string_view::npos ? end : end - idStart);
    const size_t dash = segment.rfind('-');
    const std::string_view id = dash == std::string_view::npos ? segment : segment.substr(dash + 1);
    if (!isWellFormedId(id)) return {nullptr, {}};
    const GuideObject* o = fixtures->object(id);
    // The id alone is not enough: the path up to there must be the object's own, so a wrong slug,
    // or a cabin's id under tur/, finds no page.
    if (!o || path.substr(0, end) != o->path) return {nullptr, {}};
    // The rest is a view into the request's path and is valid only while the request is.
    return {o, end == std::string_view::npos ? std::string_view() : path.substr(end)};
  }

  // Two neighbours in the fixture order: the next trip and the next other object.
  std::vector<const GuideObject*> neighbours(const GuideObject& o) const {
    const auto& objects = fixtures->objects();
    // o must be an element of the fixtures' vector, not a copy, or this difference means nothing.
    const size_t at = static_cast<size_t>(&o - objects.data());
    const GuideObject* trip = nullptr;
    const GuideObject* other = nullptr;
    // Goes round the end of the vector and back to the start. k begins at 1 and stays below the
    // size, so an object is never its own neighbour, and a lone object has none.
    for (size_t k = 1; k < objects.size() && !(trip && other); ++k) {
      const GuideObject& n = objects[(at + k) % objects.size()];
      if (n.kind == "trip" && !trip) trip = &n;
      if (n.kind != "trip" && !other) other = &n;
    }
    std::vector<const GuideObject*> out;
    if (trip) out.push_back(trip);
    if (other) out.push_back(other);
    return out;
  }

  // Titles are the service's HTML text (entities and all) and go into pages as they are.
  std::string objectPage(const GuideData& data, const GuideObject& o) const {
    std::string title = titleFor(o, data.testHost);
    std::string page = "<!DOCTYPE html>\n<html lang=\"no\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                       "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<p>" +
                       platform::escapingMarkup(o.text, platform::EscapedQuotes::Double) + "</p>\n";
    page += "<p><img src=\"/bilder/fjell.png\" width=\"160\" height=\"90\" alt=\"Utsikt\"></p>\n<ul>\n";
    // Trips link as /tur/<slug>-<id>/app/, the rest as /hytte/<id>/app.
    for (const GuideObject* n : neighbours(o)) {
      std::string href = "/" + n->path + (n->kind == "trip" ? "/app/" : "/app");
      page += "<li><a href=\"" + href + "\">" + titleFor(*n, data.testHost) + "</a></li>\n";
    }
    page += "<li><a href=\"https://www.ysportal-partner.invalid/\">Våre samarbeidspartnere</a></li>\n";
    page += "</ul>\n</body>\n</html>\n";
    return page;
  }

  std::string commentsPage(const GuideData& data, const GuideObject& o, const HTTPRequest& req) const {
    // The page's own address without the scheme. The sign-in link carries it, with the scheme and
    // percent-encoded, in the parameter "side".
    const std::string self = guideHostOf(data) + "/" + o.path + "/kommentar/app/";
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"no\">\n<head>\n<meta charset=\"utf-8\">\n<title>Kommentarer</title>\n"
        "</head>\n<body>\n<h1>Kommentarer til " +
        titleFor(o, data.testHost) + "</h1>\n";
    if (signedIn(req)) {
      page += "<p>Innlogget som " + std::string(kSignedInUser) +
              ".</p>\n<form method=\"post\">"
              "<textarea name=\"kommentar\"></textarea><button>Send</button></form>\n";
    } else {
      page += "<p><a href=\"https://" + comments.host() +
              "/logg-inn?side=" + platform::addingPercentEscapesForQueryComponent("https://" + self) +
              "\">Logg inn for å kommentere</a></p>\n";
    }
    page += "<p>Ingen kommentarer ennå.</p>\n</body>\n</html>\n";
    return page;
  }

  std::string guideHostOf(const GuideData& data) const { return data.testHost ? guideTest.host() : guide.host(); }

  // Looks for the cookie's name in every Cookie header; its value plays no part.
  static bool signedIn(const HTTPRequest& req) {
    for (const auto& [name, value] : req.headers) {
      if (!platform::equalsIgnoringASCIICase(name, "Cookie")) continue;
      const std::string wanted = std::string(kSessionCookie) + "=";
      // A match counts only at the start or after a space or ";", so a longer name that ends the
      // same way does not. In "a=1; ysp_kommentar=x" the name is at 5, after a space.
      for (size_t at = value.find(wanted); at != std::string::npos; at = value.find(wanted, at + 1))
        if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ';') return true;
    }
    return false;
  }

  HTTPResponse page(const GuideData& data, const HTTPRequest& req) const {
    if (req.method != "GET" && req.method != "HEAD") return refused(405, "GET only");
    if (req.path == "/bilder/fjell.png") return HTTPResponse::text(picture, "image/png");
    // rest decides which page is shown: nothing, "/", "/app" and "/app/" all give the object's
    // page, and the comment forms give its comments. Anything else after a known object is a 404.
    auto [o, rest] = pageOf(req.path);
    if (!o) return html("<!DOCTYPE html><html><body><h1>Fant ikke siden</h1></body></html>", 404);
    if (rest.empty() || rest == "/" || rest == "/app" || rest == "/app/") return html(objectPage(data, *o));
    if (rest == "/kommentar/app" || rest == "/kommentar/app/") return html(commentsPage(data, *o, req));
    return html("<!DOCTYPE html><html><body><h1>Fant ikke siden</h1></body></html>", 404);
  }

  // The comment service: a sign-in page whose four ways in set the session
  // cookie and end on that way's completion page.
  void routeComments() {
    // Static, so that the sign-in page's handler can read the table without capturing it.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWays = {{
        {"ysportal", "/next/login-success"},
        {"quorvale", "/_ax/quorvale/complete"},
        {"twitter", "/_ax/twitter/complete"},
        {"facebook", "/_ax/facebook/complete"},
    }};
    HTTPServer& server = *comments.server;
    server.route("/logg-inn", faulty(Route::Pages, [](const HTTPRequest&) {
                   std::string page =
                       "<!DOCTYPE html>\n<html lang=\"no\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>Logg inn</title>\n</head>\n<body>\n<h1>Logg inn</h1>\n<ul>\n";
                   for (const auto& [way, done] : kWays)
                     page += "<li><a href=\"/logg-inn/" + std::string(way) + "\">Logg inn med " + std::string(way) +
                             "</a></li>\n";
                   page += "</ul>\n</body>\n</html>\n";
                   return html(std::move(page));
                 }));
    for (const auto& [way, done] : kWays) {
      // The target is copied into the handler as a string. These ways in and their completion
      // pages are not wrapped by faulty(), so they are neither logged nor open to faults; only the
      // sign-in page is.
      server.route("/logg-inn/" + std::string(way), [done = std::string(done)](const HTTPRequest&) {
        return HTTPResponse::redirect(302, done).header(
            "Set-Cookie", std::string(kSessionCookie) + "=kari-fjellvik; Path=/; Secure; HttpOnly");
      });
      server.route(std::string(done), [](const HTTPRequest&) {
        return html(
            "<!DOCTYPE html>\n<html lang=\"no\">\n<head>\n<meta charset=\"utf-8\">\n<title>Innlogget</title>\n"
            "</head>\n<body>\n<p>Du er logget inn som " +
            std::string(kSignedInUser) + ".</p>\n</body>\n</html>\n");
      });
    }
  }

  // --- Tiles --------------------------------------------------------------------

  HTTPResponse baseTile(const HTTPRequest& req) {
    auto query = queryOf(req);
    if (!query) return refused(400, "bad query");
    const auto z = integerParameter(query->get("zoom"));
    const auto x = integerParameter(query->get("x"));
    const auto y = integerParameter(query->get("y"));
    if (!z || !x || !y || !isValidTile(*z, *x, *y)) return refused(400, "zoom, x and y must name a tile");
    // Narrowing to int comes after isValidTile() has seen the full long values, so a huge number
    // is refused rather than cut down to some valid tile.
    const auto zoom = static_cast<int>(*z), tx = static_cast<int>(*x), ty = static_cast<int>(*y);
    if (tilesFile) {
      KMTileResult result = tilesFile->imageForTile(
          KMTileAddressMake(static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), static_cast<int16_t>(zoom)), nullptr);
      // The source may answer with its error tile instead of nothing; both count as missing here.
      if (!result || result.image() == KMTileImage::errorTile()) return refused(404, "no such tile in the file");
      auto data = result.image()->PNGRepresentation();
      return HTTPResponse::text(std::string(reinterpret_cast<const char*>(data.bytes()), data.size()), "image/png");
    }
    // A tile whose client has gone is not drawn to its end.
    std::optional<std::string> png = baseMap->tile(zoom, tx, ty, req.clientGone);
    if (!png) {
      // Relaxed order is enough, as the counter stands alone and no other data is published
      // through it.
      baseTilesStopped.fetch_add(1, std::memory_order_relaxed);
      return refused(503, "the client has gone");
    }
    return HTTPResponse::text(std::move(*png), "image/png");
  }

  HTTPResponse trailTile(const HTTPRequest& req) const {
    // /tilestache/vmk_<season>/<z>/<x>/<y>.png
    std::string_view path = req.path;
    constexpr std::string_view kPrefix = "/tilestache/vmk_";
    if (!path.starts_with(kPrefix) || !path.ends_with(".png")) return refused(404, "no such layer");
    // Takes off the prefix and the 4 characters of ".png", leaving for example
    // "sommer/12/2145/1150". The prefix ends in "_", so it cannot overlap the suffix and the
    // length cannot fall below zero.
    path = path.substr(kPrefix.size(), path.size() - kPrefix.size() - 4);
    std::array<std::string_view, 4> parts;
    for (size_t i = 0; i < 4; ++i) {
      size_t slash = path.find('/');
      // The first three parts must be followed by a slash and the last must not, so both too few
      // and too many parts are refused.
      if ((slash == std::string_view::npos) != (i == 3)) return refused(404, "no such tile");
      parts[i] = path.substr(0, slash);
      path = i == 3 ? std::string_view() : path.substr(slash + 1);
    }
    if (parts[0] != "sommer" && parts[0] != "vinter") return refused(404, "no such season");
    auto z = parseInteger(parts[1]), x = parseInteger(parts[2]), y = parseInteger(parts[3]);
    if (!z || !x || !y || !isValidTile(*z, *x, *y)) return refused(400, "zoom, x and y must name a tile");
    return HTTPResponse::text(drawTrailOverlay(*fixtures, parts[0] == "vinter", static_cast<int>(*z),
                                               static_cast<int>(*x), static_cast<int>(*y)),
                              "image/png");
  }

  // --- Set-up -------------------------------------------------------------------

  Host make(bool tls) const {
    // Every server gets the same limits and niceness; only the use of TLS differs.
    return Host{std::make_unique<HTTPServer>(
        HTTPServer::Options{.tls = tls, .maxBodyBytes = kMaxBodyBytes, .nicenessSteps = options.servingNicenessSteps})};
  }

  void routeGuide(Host& host, const GuideData& data) {
    HTTPServer& s = *host.server;
    // The pointer is captured in place of a copy, so both guide hosts share this code and differ
    // only in the data behind them.
    const GuideData* d = &data;
    s.route("/api/kartapi/hentobjekteriboundingbox",
            faulty(Route::BoundingBox, [this, d](const HTTPRequest& r) { return boundingBox(*d, r); }));
    s.route("/api/kartapi/hentobjekt",
            faulty(Route::Object, [this, d](const HTTPRequest& r) { return object(*d, r); }));
    // Needs no guide data, because a trail's answer holds no title and is the same on both hosts.
    s.route("/api/turapi/hentspor", faulty(Route::Trail, [this](const HTTPRequest& r) { return trail(r); }));
    s.route("/api/finnapi/autocomplete",
            faulty(Route::Search, [this, d](const HTTPRequest& r) { return search(*d, r); }));
    // Pages take the whole prefix because their paths hold ids; page() sorts out which ones exist.
    s.routePrefix("/", faulty(Route::Pages, [this, d](const HTTPRequest& r) { return page(*d, r); }));
  }

  void create() {
    // All servers are made before the first route is set, as the comment pages name the ports of
    // other hosts. The tile cache alone is served without TLS.
    guide = make(true);
    guideTest = make(true);
    placeNames = make(true);
    trailTiles = make(true);
    trailTilesTest = make(true);
    comments = make(true);
    about = make(true);
    sinkHost = make(true);
    tileCache = make(false);

    routeGuide(guide, guideData);
    routeGuide(guideTest, guideTestData);
    placeNames.server->route("/SKWS3Index/ssr/sok",
                             faulty(Route::PlaceNames, [this](const HTTPRequest& r) { return placeNameSearch(r); }));
    for (Host* host : {&trailTiles, &trailTilesTest})
      host->server->routePrefix("/tilestache/",
                                faulty(Route::TrailTiles, [this](const HTTPRequest& r) { return trailTile(r); }));
    // hosts() hands out the tile cache with "/c%@", and these are the fillings that are answered:
    // nothing, 2 and 3. They share one handler, one log and one fault.
    for (const char* rotation : {"/c/", "/c2/", "/c3/"})
      tileCache.server->route(std::string(rotation) + "gatekeeper/gk/gk.open_gmaps",
                              faulty(Route::BaseTiles, [this](const HTTPRequest& r) { return baseTile(r); }));
    routeComments();
    about.server->route("/om_app_ios_1_2.html", [](const HTTPRequest&) {
      return html(
          "<!DOCTYPE html>\n<html lang=\"no\">\n<head>\n<meta charset=\"utf-8\">\n<title>Om Ysportal</title>\n"
          "</head>\n<body>\n<h1>Om Ysportal</h1>\n<p>Ysportal viser turer, hytter og steder i hele landet, med "
          "kart for sommer og vinter.</p>\n<p>Versjon 3.1.</p>\n</body>\n</html>\n");
    });
    sinkHost.server->routePrefix("/", [this](const HTTPRequest& req) {
      // /collect and /batch are taken with any method, other paths only with POST. What is taken
      // goes into sink, not into the logs by route.
      if (req.path != "/collect" && req.path != "/batch" && req.method != "POST") return refused(404, "not taken here");
      std::lock_guard<std::mutex> g(m);
      keep(sink, req, options.keptRequests);
      return HTTPResponse::text("", "text/plain");
    });
  }

  Hosts hosts() const {
    Hosts h;
    // These are host and port without a scheme, whereas aboutPage is a full address.
    h.guide = Constants::Hosts{
        .guide = guide.host(),
        .guideTest = guideTest.host(),
        .placeName = placeNames.host(),
        .tileCache = tileCache.host() + "/c%@",
        .trailTile = trailTiles.host(),
        .trailTileTest = trailTilesTest.host(),
    };
    h.comments = comments.host();
    h.aboutPage = "https://" + about.host() + "/om_app_ios_1_2.html";
    h.feedbackAddress = kFeedbackAddress;
    h.sink = sinkHost.server->baseURL();
    h.caFile = HTTPServer::caFile();
    return h;
  }

  std::vector<Host*> all() {
    // Start, stop and the destructor all go through this list, so a new host must be added here or
    // it is never stopped.
    return {&guide, &guideTest, &placeNames, &trailTiles, &trailTilesTest, &comments, &about, &sinkHost, &tileCache};
  }
};

LocalServices::LocalServices() : LocalServices(Options{}) {}

LocalServices::LocalServices(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = std::move(options);
  // Fixtures from the options are shared, not copied. Without them the files are loaded, and a
  // file that cannot be read makes the constructor throw.
  d.fixtures = d.options.fixtures ? d.options.fixtures : std::make_shared<const Fixtures>(Fixtures::load());
  d.guideTestData.testHost = true;
  // Both lists are filled in fixture order, which boundingBox() and object() rely on when they use
  // one index for an object and its feature.
  for (const GuideObject& o : d.fixtures->objects()) {
    d.guideData.features.push_back(featureJSON(o, false));
    d.guideTestData.features.push_back(featureJSON(o, true));
  }
  d.picture = pagePicture();
  if (!d.options.tilesFile.empty()) {
    d.tilesFile = KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(d.options.tilesFile));
    if (!d.tilesFile) throw std::runtime_error("local services: cannot read the tile file " + d.options.tilesFile);
  } else {
    d.baseMap = std::make_unique<BaseMap>(d.options.tileCacheDirectory);
  }
}

// Servers are stopped while Impl is still whole, as their handlers use it. If start() was never
// called there are none.
LocalServices::~LocalServices() {
  for (Impl::Host* host : impl_->all())
    if (host->server) host->server->stop();
}

LocalServices::Hosts LocalServices::start() {
  Impl& d = *impl_;
  // Only the first start creates servers and routes; later ones start the same servers again, with
  // their routes and logs kept.
  if (!d.guide.server)
    d.create();
  else
    for (Impl::Host* host : d.all()) host->server->start();
  {
    std::lock_guard<std::mutex> g(d.m);
    d.running = true;
  }
  return d.hosts();
}

void LocalServices::stop() {
  Impl& d = *impl_;
  for (Impl::Host* host : d.all())
    if (host->server) host->server->stop();
  // Taken only once the servers have stopped. Held earlier, it could keep a handler waiting for
  // the mutex while stop() waits for that handler.
  std::lock_guard<std::mutex> g(d.m);
  d.running = false;
}

bool LocalServices::running() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->running;
}

LocalServices::Hosts LocalServices::hosts() const {
  // Empty before the first start. After stop() the servers still exist, so their addresses are
  // still given.
  if (!impl_->guide.server) return {};
  return impl_->hosts();
}

const std::string& LocalServices::caFile() { return HTTPServer::caFile(); }

// Stays in force until another is set; Fault::None ends it. It belongs to the route, not the host,
// so it strikes the normal guide host and the test host alike.
void LocalServices::setFault(Route route, Fault fault) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->faults[static_cast<size_t>(route)] = fault;
}

std::vector<HTTPRequest> LocalServices::sinkRequests() const {
  // The log is copied under the lock, so the caller can read the result while further requests
  // come in.
  std::lock_guard<std::mutex> g(impl_->m);
  return {impl_->sink.begin(), impl_->sink.end()};
}

std::vector<HTTPRequest> LocalServices::requests(Route route) const {
  std::lock_guard<std::mutex> g(impl_->m);
  // Holds at most the last keptRequests, oldest first, from all hosts that serve the route.
  const auto& log = impl_->asked[static_cast<size_t>(route)];
  return {log.begin(), log.end()};
}

const Fixtures& LocalServices::fixtures() const { return *impl_->fixtures; }

uint64_t LocalServices::baseTilesStopped() const { return impl_->baseTilesStopped.load(std::memory_order_relaxed); }

std::optional<std::pair<int, int>> LocalServices::tileFileZooms() const {
  // Nothing when tiles are drawn by the base map, as only a tile file has zoom bounds to report.
  if (!impl_->tilesFile) return std::nullopt;
  return std::pair(static_cast<int>(impl_->tilesFile->minZoom()), static_cast<int>(impl_->tilesFile->maxZoom()));
}

}  // namespace localservices
