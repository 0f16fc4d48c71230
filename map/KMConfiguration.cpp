/*
 * Holds the engine's settings: a property list read once at construction, and request settings
 * that can be replaced while the program runs. The two kinds are protected differently. The
 * property list is const, so it is read without a lock; the getters and setters of the other
 * settings take mutex_ and pass values by copy, so no caller keeps a reference into a string that
 * another thread is replacing.
 */
#include "map/KMConfiguration.h"

#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/formats/PropertyList.h"
#include "platform/system/Bundle.h"

namespace {

platform::Value readPropertyList(const std::optional<std::string>& path) {
  if (!path) return {};
  return platform::PropertyList::readFile(*path);  // nil when missing or not a property list
}

}  // namespace

const std::shared_ptr<KMConfiguration>& KMConfiguration::sharedInstance() {
  // The pointer is allocated and never deleted, so the configuration stays usable while other
  // static objects are destroyed at exit.
  static const auto* shared = new std::shared_ptr<KMConfiguration>(
      std::make_shared<KMConfiguration>(platform::Bundle::mainBundle()->pathForResource("kartmap", "plist")));
  return *shared;
}

KMConfiguration::KMConfiguration(const std::optional<std::string>& path) : propertyList_(readPropertyList(path)) {
  const platform::DeviceInfo device = platform::Device::current();
  userAgent_ = platform::format("Kartmap iOS SDK (%@/%@)", device.model, device.systemVersion);
  tileHosts_ = TileHosts{
      .mapQuestStreet = "street.tiles.invalid",
      .mapQuestAerial = "aerial.tiles.invalid",
      .imageryMetadata = "imagery-metadata.invalid",
      .openStreetMap = "streetmap.tiles.invalid",
      .openCycleMap = "cyclemap.tiles.invalid",
      .openSeaMap = "seamarks.tiles.invalid",
  };
}

platform::Value KMConfiguration::cacheConfiguration() const { return propertyList_["caches"]; }

std::string KMConfiguration::userAgent() const {
  std::lock_guard<std::mutex> g(mutex_);
  return userAgent_;
}

void KMConfiguration::setUserAgent(std::string userAgent) {
  std::lock_guard<std::mutex> g(mutex_);
  userAgent_ = std::move(userAgent);
}

std::optional<std::string> KMConfiguration::accessToken() const {
  std::lock_guard<std::mutex> g(mutex_);
  return accessToken_;
}

void KMConfiguration::setAccessToken(std::optional<std::string> accessToken) {
  std::lock_guard<std::mutex> g(mutex_);
  accessToken_ = std::move(accessToken);
}

std::string KMConfiguration::hostedMapHost() const {
  std::lock_guard<std::mutex> g(mutex_);
  return hostedMapHost_;
}

void KMConfiguration::setHostedMapHost(std::string host) {
  std::lock_guard<std::mutex> g(mutex_);
  hostedMapHost_ = std::move(host);
}

KMConfiguration::TileHosts KMConfiguration::tileHosts() const {
  std::lock_guard<std::mutex> g(mutex_);
  return tileHosts_;
}

// Replaces the hosts as one set, and a field left unset becomes empty: to change a single host,
// start from a copy of tileHosts().
void KMConfiguration::setTileHosts(TileHosts hosts) {
  std::lock_guard<std::mutex> g(mutex_);
  tileHosts_ = std::move(hosts);
}
