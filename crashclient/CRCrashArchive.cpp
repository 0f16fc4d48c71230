/*
 * Keeps crash reports on disk as pairs of files, raw data plus JSON metadata, until the service
 * has taken them. The data file's path identifies a report throughout: it names the metadata file,
 * marks the report as being sent and comes back with the upload's answer. Saving drops the oldest
 * report when the limit is reached; sending loads a pair, marks it and hands the request to a
 * connection handler, which later calls deleteCrashReport or notifySendReportFailed. Methods that
 * hold the mutex call others that lock it again, so it has to stay a recursive one.
 */
#include "crashclient/CRCrashArchive.h"

#include "crashclient/CRHelpers.h"
#include "crashclient/CRPreferences.h"
#include "crashclient/CRReachability.h"
#include "crashclient/CRRequest.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/text/Path.h"

namespace {

constexpr std::string_view kDataExtension = ".dat";
constexpr std::string_view kStoredDictionary = "CRCrashArchive";
constexpr std::string_view kStoredLimitKey = "maxOfflineCrashReports";

// Accepts only the data file of a pair. The metadata file has another ending, so a report is
// counted once.
bool isArchiveName(std::string_view name) {
  return name.starts_with(CRCrashArchive::kFilePrefix) && name.ends_with(kDataExtension);
}

}  // namespace

CRCrashArchive::CRCrashArchive(std::weak_ptr<CRVigilDelegate> engine, std::shared_ptr<CRPreferences> storedState,
                               std::string baseURL, std::string crashDirectory)
    : engine_(std::move(engine)),
      storedState_(std::move(storedState)),
      baseVigilURL_(std::move(baseURL)),
      crashDirectory_(std::move(crashDirectory)),
      sendQueue_(platform::OperationQueue::create("CRCrashArchive")) {
  // One operation at a time keeps the starts in queue order. It does not make the uploads wait for
  // each other: sendRequest only posts to the main run loop and returns.
  sendQueue_->setMaxConcurrentOperationCount(1);
  if (storedState_) {
    platform::Value stored = storedState_->getValueWithKey(kStoredLimitKey, kStoredDictionary);
    // A stored limit outside the range (an older or hand-edited store) is ignored.
    if (const platform::Number* n = stored.asNumber()) {
      int64_t limit = n->int64Value();
      // Compared as signed numbers before the cast, since a stored -1 would otherwise turn into a
      // huge unsigned limit.
      if (limit >= static_cast<int64_t>(kMinReports) && limit <= static_cast<int64_t>(kMaxReports)) {
        maxReports_ = static_cast<uint64_t>(limit);
      }
    }
  }
}

// Gives null when there is no directory to work in. The watch starts after make_shared because
// registerForOnlineCallbacks uses weak_from_this, which is still empty inside the constructor.
std::shared_ptr<CRCrashArchive> CRCrashArchive::create(std::weak_ptr<CRVigilDelegate> engine,
                                                       std::shared_ptr<CRPreferences> storedState, std::string baseURL,
                                                       std::optional<std::string> crashDirectory, bool watchNetwork) {
  if (!crashDirectory) crashDirectory = crashReportDirectory();
  if (!crashDirectory || crashDirectory->empty()) return nullptr;
  (void)platform::FileManager::createDirectory(*crashDirectory, true);
  auto archive = std::make_shared<CRCrashArchive>(std::move(engine), std::move(storedState), std::move(baseURL),
                                                  std::move(*crashDirectory));
  if (watchNetwork) archive->registerForOnlineCallbacks();
  return archive;
}

CRCrashArchive::~CRCrashArchive() {
  onlineToken_.remove();
  if (reachability_) reachability_->stopNotifier();
}

std::optional<std::string> CRCrashArchive::crashReportDirectory() {
  std::string caches = platform::Sandbox::cachesDirectory();
  if (caches.empty()) return std::nullopt;
  return caches;
}

// Takes no lock itself. A directory that cannot be listed counts as having no reports.
std::vector<std::string> CRCrashArchive::pendingCrashReports() const {
  std::vector<std::string> paths;
  // The listing comes sorted by name, which is save order.
  for (const std::string& name :
       platform::FileManager::contentsOfDirectory(crashDirectory_).value_or(std::vector<std::string>())) {
    if (isArchiveName(name)) paths.push_back(crashDirectory_ + "/" + name);
  }
  return paths;
}

std::string CRCrashArchive::makeCrashDataName() {
  std::lock_guard lock(mutex_);
  std::string stem = crashDirectory_ + "/" + std::string(kFilePrefix) + timestamp_string_now();
  std::string path = stem + std::string(kDataExtension);
  // A name is taken only if it sorts after the last one given out and neither file of its pair
  // exists. For a second save within one timestamp T, T.dat is not greater than itself, so n = 1
  // gives T_01.dat. Because '_' sorts after '.', the newer file also lists after the older one,
  // and saveCrashInfo relies on that order to find the oldest.
  for (int n = 1; (path <= lastName_ || platform::FileManager::fileExists(path) ||
                   platform::FileManager::fileExists(makeCrashInfoNameFor(path))) &&
                  n < 1000;
       ++n) {
    std::string suffix = std::to_string(n);
    path = stem;
    // Pads to two digits so that _02 sorts before _10.
    path.append(suffix.size() < 2 ? "_0" : "_").append(suffix).append(kDataExtension);
  }
  lastName_ = path;
  return path;
}

// Turns "a.dat" into "a..js", with both dots. Saving, loading and deleting all find the metadata
// file through this rule, so changing it would cut existing data files off from their metadata.
std::string CRCrashArchive::makeCrashInfoNameFor(const std::string& dataPath) {
  std::string stem =
      dataPath.ends_with(kDataExtension) ? dataPath.substr(0, dataPath.size() - kDataExtension.size()) : dataPath;
  return stem + "..js";
}

std::optional<std::string> CRCrashArchive::saveCrashInfo(const platform::Dictionary& crashInfo,
                                                         const platform::Data& rawCrashData) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> pending = pendingCrashReports();
  // The front of the sorted list is the oldest report. With a limit of 5 and 5 pending, it goes
  // first and the new one brings the count back to 5.
  if (!pending.empty() && pending.size() >= maxReports_) deleteCrashReport(pending.front());
  std::string dataPath = makeCrashDataName();
  std::string infoPath = makeCrashInfoNameFor(dataPath);
  if (!platform::FileManager::writeFile(dataPath, rawCrashData, true)) return std::nullopt;
  if (!json_write_to_file(platform::Value(crashInfo), infoPath, true)) {
    // A data file without its metadata would hold a slot and never go up.
    platform::FileManager::removeItem(dataPath);
    return std::nullopt;
  }
  // The caller drops its own copy once this returns: the pair must be on disk.
  (void)platform::FileManager::syncFolder(platform::deletingLastPathComponent(dataPath));
  return dataPath;
}

// Both files must be readable and the metadata must be a JSON object. The outputs are written only
// after those checks, so they are untouched on false; either may be null when the caller doesn't
// want it.
bool CRCrashArchive::loadCrashInfoFromPath(const std::string& dataPath, platform::Dictionary* crashInfo,
                                           platform::Data* rawCrashData) const {
  std::optional<platform::Data> data = platform::FileManager::contentsOfFile(dataPath);
  if (!data) return false;
  platform::Value info = json_object_from_file(makeCrashInfoNameFor(dataPath));
  const platform::Dictionary* dict = info.asDictionary();
  if (dict == nullptr) return false;
  if (crashInfo != nullptr) *crashInfo = *dict;
  if (rawCrashData != nullptr) *rawCrashData = std::move(*data);
  return true;
}

// True means the upload was queued, not that it arrived; the outcome comes later through the
// handler. On false the reason goes to error, if one was given.
bool CRCrashArchive::sendCrashReport(const std::string& dataPath, platform::ErrorPtr* error) {
  std::lock_guard lock(mutex_);
  auto fail = [&](CRCrashArchiveError code) {
    if (error != nullptr) *error = platform::Error::make(std::string(kCRCrashArchiveErrorDomain), code);
    return false;
  };
  // Stops a second upload of the same report, for instance when two online notifications come
  // before the first answer.
  if (reportsInSendQueue_.count(dataPath) != 0) return fail(kCRCrashArchiveAlreadySending);
  platform::Dictionary info;
  platform::Data bytes;
  // The path is not yet marked at this point, so a report that fails to load can be tried again
  // later.
  if (!loadCrashInfoFromPath(dataPath, &info, &bytes)) return fail(kCRCrashArchiveLoadFailed);
  CRRequest request(baseVigilURL_, std::string(kEndpoint), kCRRequestMultipart);
  request.addPart(std::make_shared<CRJSONPart>("crash_info", "crash_info.json", std::move(info)));
  request.addPart(std::make_shared<CRDataPart>("binary_crash_log", "binary_crash_log.crash_data", std::move(bytes)));
  // The request is complete before it is queued, so the operation does not go back to the files.
  platform::URLRequest urlRequest = request.getURLRequest();
  // The handler gets a weak reference, so a running upload does not keep the archive alive.
  auto handler = std::make_shared<CRCrashConnectionHandler>(engine_, weak_from_this(), dataPath);
  // Marked before the operation is queued, so the mark is in place before an answer can try to
  // remove it.
  reportsInSendQueue_.insert(dataPath);
  sendQueue_->addOperation([handler, urlRequest] { handler->sendRequest(urlRequest); });
  return true;
}

// A report that is already on its way or cannot be loaded is skipped, and the rest still go.
void CRCrashArchive::sendCrashReports() {
  for (const std::string& path : pendingCrashReports()) (void)sendCrashReport(path);
}

// Only lifts the mark and starts no retry; the report goes up again when something next calls
// sendCrashReports or sendCrashReport.
void CRCrashArchive::notifySendReportFailed(const std::string& dataPath) {
  std::lock_guard lock(mutex_);
  reportsInSendQueue_.erase(dataPath);
}

void CRCrashArchive::deleteCrashReport(const std::string& dataPath) {
  std::lock_guard lock(mutex_);
  // The data file goes first. If only this removal happens, the metadata file left over is not
  // listed as a pending report, and makeCrashDataName avoids its name.
  platform::FileManager::removeItem(dataPath);
  platform::FileManager::removeItem(makeCrashInfoNameFor(dataPath));
  reportsInSendQueue_.erase(dataPath);
}

void CRCrashArchive::deleteAllCrashReports() {
  std::lock_guard lock(mutex_);
  // Walks a list of paths taken beforehand, so removing files does not disturb the loop.
  for (const std::string& path : pendingCrashReports()) deleteCrashReport(path);
}

size_t CRCrashArchive::sendingCount() const {
  std::lock_guard lock(mutex_);
  return reportsInSendQueue_.size();
}

// Deletes no reports by itself; the new limit is first applied at the next save. Without a
// preferences store it lasts only as long as this object.
void CRCrashArchive::setMaxOfflineCrashReports(uint64_t count) {
  std::lock_guard lock(mutex_);
  if (count < kMinReports || count > kMaxReports) {
    platform::log(
        "Cannot set Vigil maxOfflineCrashReports to %lu.  Value must be in range [%lu, %lu].  Keeping current "
        "value of %lu",
        count, kMinReports, kMaxReports, maxReports_);
    return;
  }
  maxReports_ = count;
  if (storedState_) storedState_->storeValue(platform::Value(count), kStoredLimitKey, kStoredDictionary);
}

uint64_t CRCrashArchive::maxOfflineCrashReports() const {
  std::lock_guard lock(mutex_);
  return maxReports_;
}

void CRCrashArchive::registerForOnlineCallbacks() {
  // A strong pointer in the observer would keep the archive alive through its own registration,
  // and the destructor that removes it would not run.
  std::weak_ptr<CRCrashArchive> weak = weak_from_this();
  // Registered before the notifier starts, so a change reported right at the start is not missed.
  onlineToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(kOnlineNotification), {}, [weak](const platform::Notification& notification) {
        if (auto archive = weak.lock()) archive->reachabilityChanged(notification);
      });
  try {
    auto reachability = CRReachability::reachabilityForHostName(kProbeHost, kOnlineNotification);
    // Kept only if it started, so the destructor stops only a running notifier. If it did not
    // start, the observer stays and still reacts to notifications posted by others.
    if (reachability && reachability->startNotifier()) reachability_ = std::move(reachability);
  } catch (...) {
    cr_logCaught(engine_, std::current_exception());
  }
}

void CRCrashArchive::reachabilityChanged(const platform::Notification& notification) {
  try {
    auto watcher = notification.object.as<CRReachability>();
    // A notification that carries no reachability object falls back to the archive's own watcher;
    // with neither, nothing is sent.
    if (!watcher) watcher = reachability_;
    if (watcher && watcher->currentReachabilityStatus() != CRReachability::kNotReachable) sendCrashReports();
  } catch (...) {
    cr_logCaught(engine_, std::current_exception());
  }
}
