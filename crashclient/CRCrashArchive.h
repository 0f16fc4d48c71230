#pragma once
// Crash reports kept on disk until the service has accepted them. Each is a
// pair of files in the Caches folder: the report's bytes
// ("vigil_crash<time>.dat") and its metadata as JSON (the same name with
// "..js" in place of ".dat"). At most maxOfflineCrashReports() pairs are
// kept (3 unless set, 1 to 10); a save over the limit evicts the oldest.
// Every pending pair goes up as one multipart POST to "/ios_v3/crash/";
// the service's 200 deletes it, anything else keeps it for the next try
// (the next start, or the network coming back).
//
//   auto archive = CRCrashArchive::create(engine, prefs, apiURL);
//   archive->saveCrashInfo(crash->getMetadata().value(), crash->getRawCrashData());
//   archive->sendCrashReports();
//
// Names carry the save time in whole seconds; two saves in one second get
// "_01", "_02", ... so that no save replaces another and names sort in save
// order. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crashclient/CRConnectionHandler.h"
#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/OperationQueue.h"

class CRPreferences;
class CRReachability;

/// Errors of sendCrashReport.
inline constexpr std::string_view kCRCrashArchiveErrorDomain = "CRCrashArchiveError";
enum CRCrashArchiveError : int64_t {
  kCRCrashArchiveLoadFailed = 1,
  kCRCrashArchiveAlreadySending = 2,
};

class CRCrashArchive final : public CRCrashReportStore, public std::enable_shared_from_this<CRCrashArchive> {
 public:
  static constexpr uint64_t kDefaultMaxReports = 3;
  static constexpr uint64_t kMinReports = 1;
  static constexpr uint64_t kMaxReports = 10;
  static constexpr std::string_view kFilePrefix = "vigil_crash";
  static constexpr std::string_view kEndpoint = "/ios_v3/crash/";
  static constexpr std::string_view kOnlineNotification = "crasharchiveOnlineStatusWillChangeNotification";
  /// The host whose reachability means the service can be reached.
  static constexpr std::string_view kProbeHost = "www.wikipedia.org";

  /// Null when there is no crash folder. `crashDirectory` defaults to the
  /// sandbox's Caches folder. With `watchNetwork` the archive sends again
  /// when the network comes back.
  static std::shared_ptr<CRCrashArchive> create(std::weak_ptr<CRVigilDelegate> engine,
                                                std::shared_ptr<CRPreferences> storedState, std::string baseURL,
                                                std::optional<std::string> crashDirectory = std::nullopt,
                                                bool watchNetwork = true);
  ~CRCrashArchive() override;

  /// The first user Caches folder; nothing when there is none.
  static std::optional<std::string> crashReportDirectory();

  /// Full paths of the data files, in name (so save) order.
  std::vector<std::string> pendingCrashReports() const;
  /// A new data-file path from the current time, not yet used.
  std::string makeCrashDataName();
  static std::string makeCrashInfoNameFor(const std::string& dataPath);

  /// Stores a pair (evicting the oldest when the limit is reached); the
  /// data path, or nothing when it could not be written (then no file of
  /// it is left).
  std::optional<std::string> saveCrashInfo(const platform::Dictionary& crashInfo, const platform::Data& rawCrashData);
  bool loadCrashInfoFromPath(const std::string& dataPath, platform::Dictionary* crashInfo,
                             platform::Data* rawCrashData) const;

  /// Queues the pair's upload; false with an error of code 1 (unreadable)
  /// or 2 (already being sent).
  bool sendCrashReport(const std::string& dataPath, platform::ErrorPtr* error = nullptr);
  void sendCrashReports();
  void notifySendReportFailed(const std::string& dataPath) override;
  void deleteCrashReport(const std::string& dataPath) override;
  void deleteAllCrashReports();
  /// Paths whose upload is under way.
  size_t sendingCount() const;

  /// 1 to 10, stored; anything else is refused with a log line.
  void setMaxOfflineCrashReports(uint64_t count);
  uint64_t maxOfflineCrashReports() const;

  void registerForOnlineCallbacks();
  void reachabilityChanged(const platform::Notification& notification);

  const std::string& crashDirectory() const { return crashDirectory_; }
  const std::string& baseVigilURL() const { return baseVigilURL_; }

  CRCrashArchive(std::weak_ptr<CRVigilDelegate> engine, std::shared_ptr<CRPreferences> storedState, std::string baseURL,
                 std::string crashDirectory);

 private:
  std::weak_ptr<CRVigilDelegate> engine_;
  std::shared_ptr<CRPreferences> storedState_;
  std::string baseVigilURL_;
  std::string crashDirectory_;
  platform::OperationQueuePtr sendQueue_;
  mutable std::recursive_mutex mutex_;
  uint64_t maxReports_ = kDefaultMaxReports;
  std::set<std::string> reportsInSendQueue_;
  std::string lastName_;
  std::shared_ptr<CRReachability> reachability_;
  platform::ObserverToken onlineToken_;
};
