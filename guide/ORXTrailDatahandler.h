#pragma once
// Fetches the line of one trip's trail from the guide service and delivers it
// as a TrailData labelled with the trip's id.
//
// The answer is one GeoJSON "Feature" whose "LineString" geometry holds the
// positions (longitude first). A top-level object of another type gives a
// trail with no positions, as does a feature with another geometry. The trail
// starts out absent with every request, so an answer that holds no object at
// all (an empty body) reports no trail (null). See ORXDatahandler for the
// request, cancel and failure rules. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guide/ORXDatahandler.h"
#include "guide/TrailData.h"
#include "json/JsonStreamParserAdapter.h"
#include "platform/core/Value.h"

class ORXTrailDatahandler;

/// What the trail client reports, on the main run loop.
class ORXTrailDatahandlerDelegate {
 public:
  virtual ~ORXTrailDatahandlerDelegate() = default;
  /// The trail of the answer; null when the answer held no object.
  virtual void trailHandlerReceivedTrail(ORXTrailDatahandler& handler, const std::shared_ptr<TrailData>& trail) = 0;
  virtual void trailHandlerConnectionError(ORXTrailDatahandler& handler, const platform::ErrorPtr& error) = 0;
  /// The JSON reader's message for an answer that is not well-formed JSON.
  virtual void trailHandlerParserError(ORXTrailDatahandler& handler, const std::string& error) = 0;
  /// A running request was cancelled.
  virtual void trailHandlerCanceled(ORXTrailDatahandler& handler) = 0;
};

class ORXTrailDatahandler final : public ORXDatahandler, public JsonStreamParserAdapterDelegate {
 public:
  /// Time-outs run on `clock` (nil: the real clock).
  explicit ORXTrailDatahandler(platform::ClockPtr clock = nullptr);
  /// Cancels a running request (the delegate hears of it).
  ~ORXTrailDatahandler() override;

  /// The trail of the trip with the id (escaped as a query value).
  void fetchTrailDataForId(std::string_view objectId);

  std::shared_ptr<ORXTrailDatahandlerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXTrailDatahandlerDelegate> delegate) { delegate_ = std::move(delegate); }
  /// The trail of the last answer read whole, or null.
  const std::shared_ptr<TrailData>& results() const { return results_; }
  /// The id asked for last; it labels the trail of that answer.
  const std::optional<std::string>& objectId() const { return objectId_; }

  /// Logs "Array: <the array>"; an array is no answer of this service.
  void parserFoundArray(JsonStreamParser& parser, platform::Array array) override;
  /// A top-level dictionary becomes `results`.
  void parserFoundObject(JsonStreamParser& parser, platform::Value object) override;

  /// The positions of a feature's "LineString" geometry; nothing for another geometry.
  static std::optional<platform::Array> parseFeature(const platform::Dictionary& feature);

 private:
  void notifyCanceled() override;
  void notifyConnectionError(const platform::ErrorPtr& error) override;
  void didReceiveAnswer() override;
  void didFinishLoading() override;
  void didCancel() override;

  std::weak_ptr<ORXTrailDatahandlerDelegate> delegate_;
  std::shared_ptr<TrailData> results_;
  std::optional<std::string> objectId_;
};
