#pragma once
// The platform's advertising client, which knows whether the application was
// installed from an ad campaign. The dispatcher asks it once per install and
// reports an attribution hit when the answer is yes. The system carries no
// such client: a component that can answer puts one in place; without one
// campaign attribution is off.
//
//   ANLAdClient::setSharedClient(std::make_shared<MyAdClient>());

#include <functional>
#include <memory>
#include <optional>

#include "platform/core/Value.h"

class ANLAdClient {
 public:
  virtual ~ANLAdClient() = default;

  /// Asks for the install's conversion details; `completion` gets the date of
  /// the purchase and of the ad impression that led to it (nothing when the
  /// install came from no campaign), on any thread. False, and no call, when
  /// the client cannot answer this question.
  virtual bool lookupAdConversionDetails(
      std::function<void(std::optional<platform::Date> purchaseDate, std::optional<platform::Date> impressionDate)>
          completion) {
    (void)completion;
    return false;
  }
  /// Asks whether the install came from a campaign; `completion` gets the
  /// answer, on any thread. False, and no call, when the client cannot answer.
  virtual bool determineAppInstallationAttribution(std::function<void(bool attributed)> completion) {
    (void)completion;
    return false;
  }

  /// The client in place; none unless set.
  static std::shared_ptr<ANLAdClient> sharedClient();
  /// Puts a client in place (null: none).
  static void setSharedClient(std::shared_ptr<ANLAdClient> client);
};
