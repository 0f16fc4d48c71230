#pragma once
// The map engine's configuration: the optional property list "kartmap.plist"
// of the main bundle (its "caches" entry configures the tile caches), the
// user agent every request of the engine carries, and the access token of
// the hosted-map service.
//
//   KMConfiguration::sharedInstance()->setUserAgent("Ysportal_iOS_1.2");
//
// The host names of the built-in tile sources' servers are configuration too
// (setTileHosts); until set they are placeholders that resolve nowhere.
//
// The user agent, token and hosts may be read on any thread while another
// replaces them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Value.h"

class KMConfiguration {
 public:
  /// The one configuration, made on first call from the main bundle's
  /// "kartmap.plist" (none when the bundle has no such resource). Thread-safe.
  static const std::shared_ptr<KMConfiguration>& sharedInstance();
  /// The same as sharedInstance().
  static const std::shared_ptr<KMConfiguration>& configuration() { return sharedInstance(); }

  /// The default user agent; then, with a path, the file's property list
  /// (any format), kept only when the file exists and is a property list.
  explicit KMConfiguration(const std::optional<std::string>& path);

  /// The parsed property list, or nil.
  const platform::Value& propertyList() const { return propertyList_; }
  /// The property list's "caches" entry: nil without a property list or entry.
  platform::Value cacheConfiguration() const;

  /// "Kartmap iOS SDK (<device model>/<system version>)" until replaced.
  std::string userAgent() const;
  void setUserAgent(std::string userAgent);
  /// Nothing until set.
  std::optional<std::string> accessToken() const;
  void setAccessToken(std::optional<std::string> accessToken);
  /// The hosted-map service's server (KMKartmapSource): a host name, or
  /// "host:port"; a placeholder that resolves nowhere until set.
  std::string hostedMapHost() const;
  void setHostedMapHost(std::string host);

  /// The servers of the built-in tile sources: a host name, or "host:port".
  struct TileHosts {
    std::string mapQuestStreet;   // street map tiles (KMMapQuestOSMSource)
    std::string mapQuestAerial;   // aerial tiles (KMMapQuestOpenAerialSource)
    std::string imageryMetadata;  // the imagery metadata service (KMBingSource)
    std::string openStreetMap;    // KMOpenStreetMapSource, and the base of KMOpenSeaMapSource
    std::string openCycleMap;     // KMOpenCycleMapSource
    std::string openSeaMap;       // the sea marks of KMOpenSeaMapLayer and KMOpenSeaMapSource
  };
  TileHosts tileHosts() const;
  void setTileHosts(TileHosts hosts);

 private:
  const platform::Value propertyList_;
  mutable std::mutex mutex_;
  std::string userAgent_;
  std::optional<std::string> accessToken_;
  std::string hostedMapHost_ = "hosted-maps.invalid";
  TileHosts tileHosts_;
};
