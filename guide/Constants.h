#pragma once
// The guide's endpoint table, the URL builders, the switch between the
// production and the test hosts, and the colour palette. Every URL of the
// guide service, the place-name register and the tile servers is built here.
//
// The host names are configuration (setHosts); the switch and the rotating
// tile-host counter are safe to read from any thread (the tile sources read
// them while drawing).

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Color.h"
#include "platform/core/Value.h"
#include "platform/text/URL.h"

class Constants {
 public:
  Constants() = delete;

  /// Endpoint types. Other values are kept as given: they have no path, and
  /// the guide host.
  enum Endpoint : long {
    kCoreSite = 0,         // "%@/app/": an object's page
    kCoreShare = 1,        // "%@": its share link
    kCoreComments = 2,     // "%@/kommentar/app/": its comments page
    kTurSpor = 3,          // a trip's trail
    kKartBoundingBox = 4,  // objects in a box: north, south, east, west
    kKartId = 5,           // one object by id
    kFinn = 6,             // object search (POST)
    kStadnamn = 7,         // place-name search: text, maximum count
    kTileCache = 8,        // topographic tile: zoom, x, y
    kTrailTile = 9,        // trail-overlay tile: season layer, zoom, x, y
    kGuideRoot = 10,       // the guide host alone
  };

  /// A box in degrees.
  struct BoundingBox {
    double north = 0;
    double south = 0;
    double east = 0;
    double west = 0;
  };

  /// Host names, each optionally with a port ("127.0.0.1:8080").
  struct Hosts {
    std::string guide;          // the guide service
    std::string guideTest;      // its test host
    std::string placeName;      // the national place-name register's web service
    std::string tileCache;      // the open tile cache, with one "%@" for the suffix "", "2" or "3"
    std::string trailTile;      // the trail-overlay tile server
    std::string trailTileTest;  // its test host
  };
  /// The hosts in use; until set, placeholders that resolve nowhere.
  static Hosts hosts();
  static void setHosts(Hosts hosts);

  /// "https" when secure, else "http".
  static std::string apiProtocol(bool secure);
  /// The host of an endpoint type. Every call advances the tile-host counter
  /// (0, 1, 2, 0, ...), whose value picks the tile-cache host's suffix.
  static std::string apiHost(Endpoint type);
  /// The path template of an endpoint type; nothing outside the table.
  static std::optional<std::string_view> apiPath(Endpoint type);
  /// "<host>/<path template>": a format for the endpoint's arguments.
  static std::string apiEndpoint(Endpoint type);

  /// Every "//" of the text folded to "/", then "https://" (secure) or
  /// "http://" in front; nothing when that is not a valid URL.
  static std::optional<platform::URL> prependProtocolToUrl(std::string_view text, bool secure = true);

  // The builders fill an endpoint with their arguments and give it "https".
  /// An object's page: endpoint 0 with its relative page path, percent-escaped.
  static std::optional<platform::URL> coreSiteUrl(std::string_view path);
  /// Its share link: endpoint 1, not escaped.
  static std::optional<platform::URL> coreShareUrl(std::string_view path);
  /// Its comments page: endpoint 2, not escaped.
  static std::optional<platform::URL> coreCommentsUrl(std::string_view path);
  /// A trip's trail.
  static std::optional<platform::URL> turSporUrl(std::string_view objectId);
  /// The objects in a box ("%f" each, in the order north, south, east, west).
  static std::optional<platform::URL> kartBoundingBoxUrlWithNorth(const BoundingBox& box);
  /// One object by id.
  static std::optional<platform::URL> kartIdUrl(std::string_view objectId);
  /// The object search.
  static std::optional<platform::URL> finnUrl();
  /// Place names starting with the text, which the caller has percent-escaped.
  static std::optional<platform::URL> stadnamnUrl(std::string_view text, int count);
  /// The endpoint filled with the array's elements in order, as the URL's
  /// text; nothing when the array is too short or the URL is not valid.
  static std::optional<std::string> apiUrl(Endpoint type, const platform::Array& arguments);

  static void setTestEnvironmentEnabled(bool enabled);
  static bool isTestEnvironmentEnabled();

  // Palette.
  static platform::Color COLOR_ANORAKK();
  static platform::Color COLOR_TEXT();
  static platform::Color COLOR_LIGHT_RED();
  static platform::Color COLOR_RED();
  static platform::Color COLOR_BLUE();
  static platform::Color COLOR_GREEN();
  static platform::Color COLOR_BLACK();
  static platform::Color COLOR_CABIN_RED();
  static platform::Color COLOR_CABIN_BLUE();
  static platform::Color COLOR_EASY() { return COLOR_GREEN(); }
  static platform::Color COLOR_MEDIUM() { return COLOR_BLUE(); }
  static platform::Color COLOR_DEMANDING() { return COLOR_RED(); }
  static platform::Color COLOR_EXPERT() { return COLOR_BLACK(); }
  static platform::Color COLOR_SUMMER() { return COLOR_RED(); }
  static platform::Color COLOR_WINTER() { return COLOR_BLUE(); }
};
