#pragma once
// The map screen opened in a launched application, and objects to put on it.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/map/ORXLayeredMapViewController.h"
#include "app/tests/ShellSupport.h"
#include "guide/ORXCoreObject.h"
#include "localservices/LocalServices.h"
#include "map/KMAnnotation.h"
#include "platform/core/Format.h"

namespace maptest {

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
