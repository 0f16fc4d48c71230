#pragma once
// Stand-ins of the guide's outside services, every one on 127.0.0.1, so that
// the application runs, and its screens are tested, with nothing leaving the
// machine. The tour runner and the application start them and set the hosts:
//
//   localservices::LocalServices services;
//   auto hosts = services.start();
//   Constants::setHosts(hosts.guide);
//   platform::HTTPReadStream::setDefaultCAFile(hosts.caFile);
//   ...
//   services.stop();   // the ports refuse connections ...
//   services.start();  // ... and answer again, on the same ports
//
// Over HTTPS: the guide service and its test host (titles there start with
// "TEST "), the place-name register, the trail-overlay tiles and their test
// host, the comment service, the about page's file host and the sink that
// takes analytics hits ("/collect", "/batch") and crash-service posts. Over
// HTTP: the topographic tile cache, whose host "127.0.0.1:<port>/c%@" puts
// the host rotation into the path (/c/, /c2/, /c3/).
//
// Every answer comes from the fixtures (Fixtures.h): paths and ids in
// requests are looked up in their tables, never used as file names. Base
// tiles are drawn from the shorelines once and kept in a cache folder (see
// Tiles.h), or read from an MBTiles file; a base tile whose client has gone
// while it was drawn is not drawn to its end (nor kept).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guide/Constants.h"
#include "localservices/Fixtures.h"
#include "localservices/core/HTTPServer.h"

namespace localservices {

class LocalServices {
 public:
  struct Options {
    /// The objects and place names served (the fixture files when none).
    std::shared_ptr<const Fixtures> fixtures = {};
    /// Base tiles from this MBTiles file instead of the drawn map.
    std::string tilesFile = {};
    /// Where drawn base tiles are kept between runs (a folder of the build tree by default).
    std::string tileCacheDirectory = {};
    /// The threads that serve (and draw tiles) run this many levels of
    /// niceness (0 to 19) below the thread that calls start().
    int servingNicenessSteps = 0;
    /// The most requests each log keeps (the sink's and each route's): the
    /// guide asks for tiles by the ten thousand in an hour of use, and each
    /// kept request holds about half a kilobyte. 0 keeps none, for a run
    /// that never reads them.
    size_t keptRequests = 10000;
  };

  struct Hosts {
    Constants::Hosts guide;       ///< for Constants::setHosts
    std::string comments;         ///< the comment service's host, "127.0.0.1:<port>"
    std::string aboutPage;        ///< the about page's URL
    std::string feedbackAddress;  ///< the feedback mail address (under ".invalid")
    std::string sink;             ///< base URL of the analytics and crash-report sink
    std::string caFile;           ///< PEM file of the CA that signed every HTTPS host
  };

  /// Routes whose answers can be spoiled (setFault).
  enum class Route {
    BoundingBox,  ///< api/kartapi/hentobjekteriboundingbox
    Object,       ///< api/kartapi/hentobjekt
    Trail,        ///< api/turapi/hentspor
    Search,       ///< api/finnapi/autocomplete
    PlaceNames,   ///< SKWS3Index/ssr/sok
    Pages,        ///< object pages, share links and comment pages
    BaseTiles,    ///< the tile cache
    TrailTiles,   ///< the trail overlays
  };
  enum class Fault {
    None,
    TruncatedBody,  ///< the header and half the body, then the connection is reset
    ServerError,    ///< 500 with an HTML page
    Slow,           ///< no answer until the services stop (a client's time-out ends it first)
  };

  LocalServices();
  explicit LocalServices(Options options);
  /// Stops every host.
  ~LocalServices();
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;

  /// Starts every host (on the ports of the first start, when started before).
  Hosts start();
  /// Stops every host: open connections end and the ports refuse new ones.
  void stop();
  bool running() const;
  /// The hosts of the last start.
  Hosts hosts() const;
  /// PEM file of the CA that signed every HTTPS host.
  static const std::string& caFile();

  void setFault(Route route, Fault fault);
  /// What the sink took, oldest first (the last Options::keptRequests).
  std::vector<HTTPRequest> sinkRequests() const;
  /// What the route was asked, oldest first (the last Options::keptRequests).
  std::vector<HTTPRequest> requests(Route route) const;
  const Fixtures& fixtures() const;
  /// Base tiles whose drawing stopped because the client that asked for them
  /// had gone (closed or reset its connection) before they were drawn.
  uint64_t baseTilesStopped() const;
  /// The least and the greatest zoom of the tile file's tiles; none without a tile file.
  std::optional<std::pair<int, int>> tileFileZooms() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace localservices
