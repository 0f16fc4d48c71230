/*
 * Fetches one trip's trail and turns the JSON answer into a TrailData for the delegate. A fetch
 * notes the id and clears the old trail before the request starts; the parser callback then fills
 * results_, and didFinishLoading reports either that trail or the parser's error. A new answer, a
 * cancel and both kinds of failure reset results_, so a trail of an earlier request does not pass
 * for the current one.
 */
#include "guide/ORXTrailDatahandler.h"

#include "guide/Constants.h"
#include "platform/core/Log.h"
#include "platform/text/URL.h"

ORXTrailDatahandler::ORXTrailDatahandler(platform::ClockPtr clock) : ORXDatahandler(std::move(clock)) {}

ORXTrailDatahandler::~ORXTrailDatahandler() { cancel(); }

void ORXTrailDatahandler::fetchTrailDataForId(std::string_view objectId) {
  // On a false answer nothing is started and objectId_ keeps the earlier id.
  if (!cancelBeforeFetch()) return;
  objectId_ = std::string(objectId);
  results_.reset();
  startRequest(Constants::turSporUrl(platform::addingPercentEscapesForQueryComponent(objectId)),
               [](platform::URLRequest& request) { (void)request.setValue(kApiKey, "ApiKey"); });
}

void ORXTrailDatahandler::notifyCanceled() {
  if (auto d = delegate()) d->trailHandlerCanceled(*this);
}

void ORXTrailDatahandler::notifyConnectionError(const platform::ErrorPtr& error) {
  results_.reset();
  if (auto d = delegate()) d->trailHandlerConnectionError(*this, error);
}

void ORXTrailDatahandler::didCancel() { results_.reset(); }

void ORXTrailDatahandler::didReceiveAnswer() {
  results_.reset();
  readJSONAnswer(*this);
}

void ORXTrailDatahandler::didFinishLoading() {
  auto error = finishJSONAnswer();
  // An object may have been read before the error turned up, so its trail is dropped here.
  if (error) results_.reset();
  auto d = delegate();
  if (!d) return;
  if (error)
    d->trailHandlerParserError(*this, *error);
  else
    d->trailHandlerReceivedTrail(*this, results_);
}

void ORXTrailDatahandler::parserFoundArray(JsonStreamParser&, platform::Array array) {
  platform::log("Array: %@", array);
}

void ORXTrailDatahandler::parserFoundObject(JsonStreamParser&, platform::Value object) {
  const platform::Dictionary* answer = object.asDictionary();
  if (!answer) return;
  platform::Array coordinates;
  // Another type, say "Point", leaves the list empty; the trail is still made, which tells it
  // apart from an answer without an object.
  if ((*answer)["type"].stringView() == "Feature") coordinates = parseFeature(*answer).value_or(platform::Array());
  auto trail = std::make_shared<TrailData>();
  trail->setObjectId(objectId_);
  trail->setCoordinates(std::move(coordinates));
  results_ = std::move(trail);
}

std::optional<platform::Array> ORXTrailDatahandler::parseFeature(const platform::Dictionary& feature) {
  const platform::Value& geometry = feature["geometry"];
  if (geometry["type"].stringView() != "LineString") return std::nullopt;
  if (const platform::Array* positions = geometry["coordinates"].asArray()) return *positions;
  return platform::Array();
}
