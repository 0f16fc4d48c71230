#pragma once
// The map screen opened in a launched application, and objects to put on it.

#include <memory>
#include <optional>
#include <string>

#include "app/map/ORXLayeredMapViewController.h"
#include "app/tests/ShellSupport.h"
#include "guide/ORXCoreObject.h"
#include "localservices/LocalServices.h"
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

}  // namespace maptest
