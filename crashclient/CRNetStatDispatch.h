#pragma once
// Where every network-call record goes: on the serial queue
// "com.vigil.statdispatch" it drops records that must not be kept ("data:"
// URLs, the client's own network-data upload URL, blacklisted URLs), cuts or
// keeps each URL's query by the filters, and hands the record to its
// observers in the order they registered.
//
//   auto dispatch = CRNetStatDispatch::create(filters, netDataURL, "/api/apm/network");
//   dispatch->registerObserver(netCrumbs);
//   dispatch->registerObserver(collector);
//   dispatch->logNetworkRequest(record);        // returns at once
//
// The last matching filter that is not a blacklist decides the URL (kind 0
// when none matches: the query goes). An exception, such as a record without
// a URL, goes to the internal error report and the record is dropped.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crashclient/CRFilter.h"
#include "crashclient/CRRequestState.h"
#include "platform/runtime/DispatchQueue.h"

/// An observer of the records that survive the dispatcher.
class CRNetStatObserver {
 public:
  virtual ~CRNetStatObserver() = default;
  /// Called on the dispatcher's queue, with the dispatcher's lock held.
  virtual void logNetworkRequest(const CRRequestStatePtr& record) = 0;
};

class CRNetStatDispatch : public std::enable_shared_from_this<CRNetStatDispatch> {
 public:
  static constexpr const char* kQueueLabel = "com.vigil.statdispatch";

  static std::shared_ptr<CRNetStatDispatch> create(const std::vector<std::shared_ptr<CRFilter>>& filters,
                                                   const std::string& baseURL, const std::string& endpoint);

  /// Kind 0 is ignored, kind 1 joins the blacklist, any other kind the other filters.
  void addFilter(const std::shared_ptr<CRFilter>& filter);
  void registerObserver(std::shared_ptr<CRNetStatObserver> observer);

  /// Queues the record and returns at once.
  void logNetworkRequest(CRRequestStatePtr record);
  /// The queue's work for one record.
  void synchronousLogNetworkRequest(const CRRequestStatePtr& record);

  /// Base URL and endpoint joined: records for it are dropped.
  const std::string& ignoreEndpoint() const { return ignoreEndpoint_; }
  const platform::DispatchQueuePtr& queue() const { return queue_; }

  struct Passkey;
  CRNetStatDispatch(const Passkey&, std::string ignoreEndpoint);

 private:
  const platform::DispatchQueuePtr queue_;
  const std::string ignoreEndpoint_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CRFilter>> blacklistFilters_;
  std::vector<std::shared_ptr<CRFilter>> otherFilters_;
  std::vector<std::shared_ptr<CRNetStatObserver>> observers_;
};
