#pragma once
// Searches the guide service for trips and cabins, by free text or around a
// position, with a POST of a JSON body. The answer's "Modeller" become a list
// of ORXCoreObject for the delegate.
//
// The body is {"KjerneobjektTyper": <kinds>, "Søkestreng": <text>}: the kinds
// "trip", "cabin", "trip,cabin" or "" for the bits kTrips and kCabins (other
// bits ignored), sent as UTF-8 with "Content-Type" "application/json" and its
// byte count as "Content-Length". A search around a position sends the text
// "<longitude>,<latitude>,<kilometres>" ("%f,%f,%ld", always with ".").
//
// A model maps onto the object: "Id", "Tittel" (HTML entities decoded),
// "Undertittel", "Metadata", "KjerneobjektType", "Latitude", "Longitude",
// "Kategori", "Vanskelighetsgrad", "Lengde", "Himmelretning" (direction),
// "Avstand" (distance) and "Url"; a model without "Url" gets its generated
// page path. The models are read and mapped one by one while the answer
// arrives. `results` starts empty with every request and holds only what a
// whole, well-formed answer gave, so an answer without "Modeller" reports an
// empty list (ORXObjectsDatahandler). See ORXDatahandler for the request,
// cancel and failure rules. Main thread only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guide/ORXCoreObject.h"
#include "guide/ORXObjectsDatahandler.h"
#include "platform/core/Value.h"

class ORXSearchDatahandler;

/// What the search client reports, on the main run loop.
class ORXSearchDatahandlerDelegate {
 public:
  virtual ~ORXSearchDatahandlerDelegate() = default;
  /// The objects found, in the answer's order (possibly none).
  virtual void searchHandlerReceivedData(ORXSearchDatahandler& handler,
                                         const std::vector<std::shared_ptr<ORXCoreObject>>& objects) = 0;
  virtual void searchHandlerConnectionError(ORXSearchDatahandler& handler, const platform::ErrorPtr& error) = 0;
  /// The JSON reader's message for an answer that is not well-formed JSON.
  virtual void searchHandlerParserError(ORXSearchDatahandler& handler, const std::string& error) = 0;
  /// A running request was cancelled.
  virtual void searchHandlerCanceled(ORXSearchDatahandler& handler) = 0;
};

class ORXSearchDatahandler final : public ORXObjectsDatahandler {
 public:
  /// Object kinds, a bit set.
  enum Kinds : unsigned { kTrips = 1, kCabins = 2 };

  /// Time-outs run on `clock` (nil: the real clock).
  explicit ORXSearchDatahandler(platform::ClockPtr clock = nullptr);
  /// Cancels a running request (the delegate hears of it).
  ~ORXSearchDatahandler() override;

  /// Objects of the kinds within `distance` kilometres of the position (degrees).
  void fetchCoreObjectsOfTypes(unsigned kinds, double latitude, double longitude, long distance);
  /// Objects of the kinds that match the text.
  void fetchCoreObjectsOfTypes(unsigned kinds, std::string_view searchString);

  std::shared_ptr<ORXSearchDatahandlerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXSearchDatahandlerDelegate> delegate) { delegate_ = std::move(delegate); }

  /// A dictionary with "Modeller" becomes `results`; other values change nothing.
  void parserFoundObject(JsonStreamParser& parser, platform::Value object) override;

  /// The object a model describes.
  static std::shared_ptr<ORXCoreObject> parseModel(const platform::Dictionary& model);

 private:
  void notifyCanceled() override;
  std::shared_ptr<ORXCoreObject> objectForElement(const platform::Value& element) const override;
  void reportObjects(const Objects& objects) override;
  void reportParserError(const std::string& error) override;
  void reportConnectionError(const platform::ErrorPtr& error) override;

  std::weak_ptr<ORXSearchDatahandlerDelegate> delegate_;
};
