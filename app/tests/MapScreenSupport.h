#pragma once
// The map screen opened in a launched application, and objects to put on it.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/map/ORXLayeredMapViewController.h"
#include "app/tests/ShellSupport.h"
#include "guide/ORXCoreObject.h"
#include "localservices/LocalServices.h"
#include "map/KMAnnotation.h"
#include "platform/core/Format.h"
#include "platform/net/URLConnectionObserver.h"

/// The map screen's interior that its tests look at: its views, its tile
/// sources and the drawn trail, which the screen does not hand out.
class MapScreenProbe {
 public:
  explicit MapScreenProbe(const ORXLayeredMapViewController& screen) : screen_(screen) {}
  const std::shared_ptr<platform::Label>& scaleLabel() const { return screen_.scaleLabel_; }
  const std::shared_ptr<platform::Button>& fullScreenButton() const { return screen_.fullScreenButton_; }
  const std::shared_ptr<platform::Button>& locateMeButton() const { return screen_.locateMeButton_; }
  const std::shared_ptr<platform::ImageView>& compassFrame() const { return screen_.compassFrame_; }
  const std::shared_ptr<platform::ImageView>& compassNeedle() const { return screen_.compassNeedle_; }
  const std::shared_ptr<platform::ImageView>& sector() const { return screen_.sector_; }
  const std::shared_ptr<platform::View>& topContainerView() const { return screen_.topContainerView_; }
  const std::shared_ptr<platform::View>& bottomContainerView() const { return screen_.bottomContainerView_; }
  const std::shared_ptr<ORXMapAnnotationView>& annotationView() const { return screen_.annotationView_; }
  const std::shared_ptr<KMAnnotation>& selectedTrailAnnotation() const { return screen_.selectedTrailAnnotation_; }
  const std::shared_ptr<MapSourceEmpty>& onlineEmptySource() const { return screen_.onlineEmptySource_; }
  const std::shared_ptr<MapSourceSummer>& onlineSummerSource() const { return screen_.onlineSummerSource_; }
  const std::shared_ptr<MapSourceWinter>& onlineWinterSource() const { return screen_.onlineWinterSource_; }
  const std::shared_ptr<MapSourceSummerAndWinter>& onlineSummerAndWinterSource() const {
    return screen_.onlineSummerAndWinterSource_;
  }

 private:
  const ORXLayeredMapViewController& screen_;
};

namespace maptest {

/// The queries of every request to a path holding `pathPart` (by default
/// those for the objects of a box) that the process starts, in the order it
/// starts them. (A service may read a request that a screen cancelled a
/// moment before its next one after that next one: its own record is not the
/// order they were asked in.)
class BoxRequests final : public platform::URLConnectionObserver {
 public:
  explicit BoxRequests(std::string pathPart = "hentobjekteriboundingbox") : pathPart_(std::move(pathPart)) {}
  std::shared_ptr<platform::URLConnectionExchangeWatcher> connectionWillStart(
      platform::URLConnection&, const platform::URLRequest& request) override {
    const platform::URL& url = request.url();
    if (url.path().find(pathPart_) != std::string::npos) {
      std::lock_guard<std::mutex> g(lock_);
      queries_.push_back(url.query().value_or(""));
    }
    return nullptr;
  }
  std::vector<std::string> queries() const {
    std::lock_guard<std::mutex> g(lock_);
    return queries_;
  }
  /// The query of the last request started, which the service must have
  /// read too (`read`: what the service's route took).
  std::string lastRead(const std::vector<localservices::HTTPRequest>& read) const {
    const auto started = queries();
    if (started.empty()) return {};
    const bool arrived =
        std::any_of(read.begin(), read.end(), [&](const auto& r) { return r.query == started.back(); });
    return arrived ? started.back() : "not read by the service: " + started.back();
  }
  /// Watching while it lives.
  struct Installed {
    explicit Installed(std::shared_ptr<BoxRequests> requests)
        : before(platform::URLConnectionObserver::install(std::move(requests))) {}
    ~Installed() { platform::URLConnectionObserver::install(before); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    std::shared_ptr<platform::URLConnectionObserver> before;
  };

 private:
  const std::string pathPart_;
  mutable std::mutex lock_;
  std::vector<std::string> queries_;
};

/// Performs "showMap" from the screen on top and answers the map screen.
inline std::shared_ptr<ORXLayeredMapViewController> openMap(shelltest::LaunchedApp& app) {
  app.navigation()->topViewController()->performSegueWithIdentifier("showMap", platform::Value());
  app.wait();
  return std::dynamic_pointer_cast<ORXLayeredMapViewController>(app.navigation()->topViewController());
}

/// Launch options that send every request to the local services.
inline ORXAppDelegate::Options servicesOptions(const localservices::LocalServices::Hosts& hosts) {
  ORXAppDelegate::Options options;
  options.hosts = hosts.guide;
  options.sink = hosts.sink;
  options.caFile = hosts.caFile;
  return options;
}

/// The query of the request for the objects in the box, as the client writes it.
inline std::string boxQuery(const KMLatLonBox& box) {
  return platform::format("n=%f&s=%f&e=%f&w=%f", box.northEast.latitude, box.southWest.latitude,
                          box.northEast.longitude, box.southWest.longitude);
}

inline std::shared_ptr<ORXCoreObject> object(std::string id, std::string title, long category, double latitude,
                                             double longitude, std::optional<long> difficulty = std::nullopt) {
  auto poi = std::make_shared<ORXCoreObject>();
  poi->setObjectId(std::move(id));
  poi->setTitle(std::move(title));
  poi->setCategory(category);
  poi->setDifficulty(difficulty);
  poi->setLatitude(latitude);
  poi->setLongitude(longitude);
  return poi;
}

/// The marker of the first object answered whose category passes the test, or null.
inline std::shared_ptr<KMAnnotation> markerOf(const ORXLayeredMapViewController& map,
                                              const std::function<bool(long)>& category) {
  for (const auto& poi : map.POIs()) {
    if (!category(poi->category().value_or(0))) continue;
    for (const auto& a : map.poiAnnotationsOnMap())
      if (a->title() == poi->objectId()) return a;
  }
  return nullptr;
}

/// How many annotations on the map have the title.
inline long countOnMap(const KMMapView& map, std::string_view title) {
  const auto all = map.annotations();
  return std::count_if(all.begin(), all.end(), [&](const auto& a) { return a->title() == title; });
}

}  // namespace maptest
