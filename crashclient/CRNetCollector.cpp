/*
 * Keeps the arrays of network calls and, while sampling, posts them in batches. Records are added
 * under mutex_ on the caller's thread, whereas mode changes are queued to the main run loop, where
 * the timer is started or stopped. Each firing swaps the kept list out and sends it with the app
 * and device facts, which were copied at construction. The collector has to be owned by a
 * shared_ptr: queued changes hold it strongly, the timer weakly.
 */
#include "crashclient/CRNetCollector.h"

#include <utility>

#include "crashclient/CRConnectionHandler.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRRequest.h"
#include "platform/core/Log.h"

// Defined only here: the constructor is public for make_shared, but other code cannot make a
// Passkey and so has to go through create.
struct CRNetCollector::Passkey {};

std::shared_ptr<CRNetCollector> CRNetCollector::create(std::weak_ptr<CRVigilDelegate> delegate, std::string netURL,
                                                       std::string netEndpoint, std::string appID,
                                                       std::string appVersion, std::string deviceID,
                                                       std::string libVersion, uint64_t sessionNum,
                                                       const std::shared_ptr<CRDevice>& device,
                                                       platform::ClockPtr clock) {
  // The constructor takes the device by reference, so a null one must be turned away before it is
  // dereferenced below.
  if (!device) return nullptr;
  // Covers a caller that passes a null clock explicitly, which the default argument does not
  // catch.
  if (!clock) clock = platform::Clock::real();
  return std::make_shared<CRNetCollector>(Passkey{}, std::move(delegate), std::move(netURL), std::move(netEndpoint),
                                          std::move(appID), std::move(appVersion), std::move(deviceID),
                                          std::move(libVersion), sessionNum, *device, std::move(clock));
}

CRNetCollector::CRNetCollector(const Passkey&, std::weak_ptr<CRVigilDelegate> delegate, std::string netURL,
                               std::string netEndpoint, std::string appID, std::string appVersion, std::string deviceID,
                               std::string libVersion, uint64_t sessionNum, const CRDevice& device,
                               platform::ClockPtr clock)
    : delegate_(std::move(delegate)),
      netURL_(std::move(netURL)),
      netEndpoint_(std::move(netEndpoint)),
      appID_(std::move(appID)),
      appVersion_(std::move(appVersion)),
      deviceID_(std::move(deviceID)),
      libVersion_(std::move(libVersion)),
      sessionNum_(sessionNum),
      carrier_(device.carrier()),
      platformName_(device.platform()),
      systemName_(device.systemName()),
      systemVersion_(device.systemVersion()),
      mobileCountryCode_(device.mobileCountryCode()),
      mobileNetworkCode_(device.mobileNetworkCode()),
      clock_(std::move(clock)) {}

CRNetCollector::~CRNetCollector() {
  // The timer's callback does not keep the collector alive, so the timer can still be scheduled
  // when the collector goes.
  if (uploadTimer_) uploadTimer_->invalidate();
}

void CRNetCollector::logNetworkRequest(const CRRequestStatePtr& record) {
  if (!record) return;
  // Converted before the lock is taken, to keep the locked part short. The mode is read under the
  // lock, since a reset may switch it off in the meantime.
  platform::Array array = record->jsonArray();
  std::lock_guard lock(mutex_);
  if (sampleState_ != kOff) apmEndpoints_.push_back(std::move(array));
}

void CRNetCollector::enableSamplingWithFrequency(double seconds) {
  // A frequency of 0 or less (the service may send a negative interval) would
  // make the timer fire at every turn of the main loop.
  double frequency = seconds > 0 ? seconds : kDefaultFrequency;
  // The strong reference keeps the collector alive until the queued step has run. Until then
  // sampleState still answers the old mode.
  platform::RunLoop::main().perform(
      [self = shared_from_this(), frequency] { self->enableSamplingWithFrequencyInternal(frequency); });
}

void CRNetCollector::enableSamplingWithFrequencyInternal(double seconds) {
  // The running timer must be invalidated first; replacing the pointer alone would not stop it
  // from firing beside the new one.
  clearCollectionTimer();
  {
    std::lock_guard lock(mutex_);
    // Unlike resetSampling, this leaves the kept list alone, so records gathered while collecting
    // go out with the first upload.
    sampleState_ = kSampling;
  }
  platform::log("Vigil - net data collection enabled, frequency: %.0fs", seconds);
  // The collector owns the timer and the timer its callback, so a strong capture would form a
  // cycle and the destructor would not run.
  std::weak_ptr<CRNetCollector> weak = weak_from_this();
  uploadTimer_ = platform::RunLoop::main().scheduleTimer(
      platform::Clock::seconds(seconds), true,
      [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->sendNetworkData();
      },
      clock_);
}

void CRNetCollector::disableSampling() {
  platform::logLine("Vigil - net data collection disabled");
  platform::RunLoop::main().perform([self = shared_from_this()] { self->resetSampling(kOff); });
}

void CRNetCollector::collectOnlyMode() {
  platform::RunLoop::main().perform([self = shared_from_this()] { self->resetSampling(kCollecting); });
}

void CRNetCollector::resetSampling(int state) {
  clearCollectionTimer();
  // Mode and list change under one lock: a record arriving at the same moment is either cleared
  // with the old list or judged by the new mode.
  std::lock_guard lock(mutex_);
  sampleState_ = state;
  apmEndpoints_.clear();
}

void CRNetCollector::clearCollectionTimer() {
  if (uploadTimer_) uploadTimer_->invalidate();
  uploadTimer_.reset();
}

void CRNetCollector::sendNetworkData() {
  try {
    std::vector<platform::Array> records;
    {
      std::lock_guard lock(mutex_);
      // The swap empties the kept list in one step, so a record arriving while the request is
      // built waits for the next upload and none is sent twice.
      records.swap(apmEndpoints_);
    }
    if (records.empty()) return;
    platform::ArrayBuilder collected;
    collected.reserve(records.size());
    for (auto& record : records) collected.add(std::move(record));
    // Both arrays are positional, without keys: adding, dropping or moving an element changes what
    // the receiver reads at each later index.
    platform::Array header{appID_, appVersion_, deviceID_, "ios", libVersion_, sessionNum_};
    platform::Array device{timestamp_ms_string_from_date(clock_->date()),
                           carrier_,
                           platformName_,
                           systemName_,
                           systemVersion_,
                           mobileCountryCode_,
                           mobileNetworkCode_};
    CRRequest request(netURL_, netEndpoint_, kCRRequestJSON);
    request.setPayload(platform::Dictionary{{"d", platform::Array{header, device, collected.build()}}});
    auto handler = CRConnectionHandler::handlerWithDelegate(delegate_);
    // Set before sending, so the request runs on the same clock as the timer and the timestamp.
    handler->setClock(clock_);
    handler->sendRequest(request.getURLRequest());
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

int CRNetCollector::sampleState() const {
  std::lock_guard lock(mutex_);
  return sampleState_;
}

std::vector<platform::Array> CRNetCollector::apmEndpoints() const {
  std::lock_guard lock(mutex_);
  return apmEndpoints_;
}

// Reads the timer without the mutex, so call it on the main thread, where the timer is replaced.
bool CRNetCollector::hasUploadTimer() const { return uploadTimer_ && uploadTimer_->isValid(); }
