#pragma once
// Fetches guide objects from the guide service: every object inside a
// latitude-longitude box, or one object by id. The GeoJSON answer (a feature
// collection, or one feature) becomes a list of ORXCoreObject for the delegate.
//
//   auto handler = std::make_shared<ORXMapDatahandler>();
//   handler->setDelegate(screen);
//   handler->fetchObjectsForBoundingBoxNorth(61.5, 10.5, 61.0, 9.5);
//   // later, on the main run loop: exactly one of the delegate's four calls
//
// A feature's "properties" map onto the object: "title" (HTML entities
// decoded), "primid" (category), "uuid" (objectId), "type", "difficulty",
// "length" and "url"; a "Point" geometry gives longitude and latitude. A
// number given as text is read as its number, JSON null as absent; an object
// without a "url" gets its generated page path.
//
// The features are read and mapped one by one while the answer arrives.
// `results` starts empty with every request and holds only what a whole,
// well-formed answer gave, so an answer that holds no feature reports an
// empty list (ORXObjectsDatahandler). See ORXDatahandler for the request,
// cancel and failure rules. Main thread only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guide/ORXCoreObject.h"
#include "guide/ORXObjectsDatahandler.h"
#include "platform/core/Value.h"

class ORXMapDatahandler;

/// What the map-objects client reports, on the main run loop.
class ORXMapDatahandlerDelegate {
 public:
  virtual ~ORXMapDatahandlerDelegate() = default;
  /// The objects of the answer, in its order (possibly none).
  virtual void mapHandlerReceivedData(ORXMapDatahandler& handler,
                                      const std::vector<std::shared_ptr<ORXCoreObject>>& objects) = 0;
  virtual void mapHandlerConnectionError(ORXMapDatahandler& handler, const platform::ErrorPtr& error) = 0;
  /// The JSON reader's message for an answer that is not well-formed JSON.
  virtual void mapHandlerParserError(ORXMapDatahandler& handler, const std::string& error) = 0;
  /// A running request was cancelled.
  virtual void mapHandlerCanceled(ORXMapDatahandler& handler) = 0;
};

class ORXMapDatahandler final : public ORXObjectsDatahandler {
 public:
  /// Time-outs run on `clock` (nil: the real clock).
  explicit ORXMapDatahandler(platform::ClockPtr clock = nullptr);
  /// Cancels a running request (the delegate hears of it).
  ~ORXMapDatahandler() override;

  /// The objects inside the box, in degrees.
  void fetchObjectsForBoundingBoxNorth(double north, double east, double south, double west);
  /// The one object with the id (escaped as a query value).
  void fetchObjectForId(std::string_view objectId);

  std::shared_ptr<ORXMapDatahandlerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXMapDatahandlerDelegate> delegate) { delegate_ = std::move(delegate); }

  /// A "FeatureCollection" or a "Feature" becomes `results`; other values change nothing.
  void parserFoundObject(JsonStreamParser& parser, platform::Value object) override;

  /// One object per element of "features" whose "type" is "Feature", in order.
  static Objects parseFeatureCollection(const platform::Array& features);
  /// The object a feature describes.
  static std::shared_ptr<ORXCoreObject> parseFeature(const platform::Dictionary& feature);

 private:
  void notifyCanceled() override;
  std::shared_ptr<ORXCoreObject> objectForElement(const platform::Value& element) const override;
  void reportObjects(const Objects& objects) override;
  void reportParserError(const std::string& error) override;
  void reportConnectionError(const platform::ErrorPtr& error) override;
  void fetch(const std::optional<platform::URL>& url);

  std::weak_ptr<ORXMapDatahandlerDelegate> delegate_;
};
