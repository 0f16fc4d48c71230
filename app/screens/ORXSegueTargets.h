#pragma once
// What the list and search screens hand to the screens their segues lead
// to. The object page adopts ORXPoiTarget ("showPOI"), the map screen
// ORXMapTarget ("showMap"); a destination that adopts neither gets nothing.

#include <memory>
#include <optional>

#include "guide/ORXCoreObject.h"
#include "guide/ORXLocation.h"

class ORXPoiTarget {
 public:
  virtual ~ORXPoiTarget() = default;
  virtual void setPoi(std::shared_ptr<ORXCoreObject> poi) = 0;
};

class ORXMapTarget {
 public:
  virtual ~ORXMapTarget() = default;
  virtual void setSelectedPoi(std::shared_ptr<ORXCoreObject> poi) = 0;
  virtual void setSelectedLocation(std::shared_ptr<ORXLocation> location) = 0;
  virtual void setIsSearchLocation(bool isSearchLocation) = 0;
  /// Objects of this category are drawn whatever the filter says (the object page's own).
  virtual void setAlwaysShowCategory(std::optional<long> category) = 0;
};
