#pragma once
// The sampled uploader of network-call records. Off (state 0) it keeps
// nothing; collecting (1) it keeps every record it hears; sampling (2) it
// also uploads what it kept on a repeating timer on the main run loop, as
// one JSON POST to the network-data URL:
//
//   {"d": [[appID, appVersion, deviceID, "ios", libVersion, sessionNum],
//          [now (ms text), carrier, platform, system name, system version, MCC, MNC],
//          [record, ...]]}                       // records as CRRequestState::jsonArray
//
// State changes run on the main thread (queued; the calls return at once).
// Entering 0 or 1 stops the timer and drops what was kept. Records taken for
// an upload are not kept for a retry.
//
//   auto collector = CRNetCollector::create(engine, netURL, "/api/apm/network", appID, appVersion,
//                                           deviceID, "5.1.3", sessionNum, device);
//   collector->collectOnlyMode();
//   collector->enableSamplingWithFrequency(60);

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crashclient/CRDevice.h"
#include "crashclient/CRNetStatDispatch.h"
#include "crashclient/CRVigilDelegate.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

class CRNetCollector final : public CRNetStatObserver, public std::enable_shared_from_this<CRNetCollector> {
 public:
  enum SampleState : int { kOff = 0, kCollecting = 1, kSampling = 2 };
  /// The frequency used for one of 0 seconds or less.
  static constexpr double kDefaultFrequency = 10;

  /// Null without a device description.
  static std::shared_ptr<CRNetCollector> create(std::weak_ptr<CRVigilDelegate> delegate, std::string netURL,
                                                std::string netEndpoint, std::string appID, std::string appVersion,
                                                std::string deviceID, std::string libVersion, uint64_t sessionNum,
                                                const std::shared_ptr<CRDevice>& device,
                                                platform::ClockPtr clock = platform::Clock::real());

  /// Keeps the record's 11-element array unless off.
  void logNetworkRequest(const CRRequestStatePtr& record) override;
  /// State 2 with an upload every `seconds` (10 for 0 or less), replacing a running timer.
  void enableSamplingWithFrequency(double seconds);
  /// State 0.
  void disableSampling();
  /// State 1.
  void collectOnlyMode();
  /// Uploads what was kept (nothing when nothing was).
  void sendNetworkData();

  int sampleState() const;
  /// The kept record arrays, oldest first.
  std::vector<platform::Array> apmEndpoints() const;
  /// The upload timer runs.
  bool hasUploadTimer() const;

  struct Passkey;
  CRNetCollector(const Passkey&, std::weak_ptr<CRVigilDelegate> delegate, std::string netURL, std::string netEndpoint,
                 std::string appID, std::string appVersion, std::string deviceID, std::string libVersion,
                 uint64_t sessionNum, const CRDevice& device, platform::ClockPtr clock);
  ~CRNetCollector() override;

 private:
  void enableSamplingWithFrequencyInternal(double seconds);
  void resetSampling(int state);
  void clearCollectionTimer();

  const std::weak_ptr<CRVigilDelegate> delegate_;
  const std::string netURL_, netEndpoint_, appID_, appVersion_, deviceID_, libVersion_;
  const uint64_t sessionNum_;
  const std::string carrier_, platformName_, systemName_, systemVersion_;
  const platform::Number mobileCountryCode_, mobileNetworkCode_;
  const platform::ClockPtr clock_;

  mutable std::mutex mutex_;
  int sampleState_ = kOff;
  std::vector<platform::Array> apmEndpoints_;
  platform::TimerPtr uploadTimer_;  // main thread
};
