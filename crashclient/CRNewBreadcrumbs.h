#pragma once
// The three typed breadcrumb stores of the process (user, system, network),
// each a journal of capacity 100 under its own name, and the calls that
// leave and read their crumbs.
//
//   CRNewBreadcrumbs::leaveEventBreadcrumb("foregrounded");
//   CRNewBreadcrumbs::leaveReachabilityBreadcrumb(2, "WiFi");
//   platform::Array crumbs = CRNewBreadcrumbs::extractSystemBreadcrumbsFrom(begin, end);
//
// Crumb types: 1 user {"text", "level"}, 2 network (the call's JSON array),
// 3 event {"event"}, 4 reachability {"change"[, "type" | "oldType", "newType"]},
// 6 view {"event", "viewName"} or error {"name", "reason"}, 7 crash {"name", "reason"}.
// Times are seconds since 2001-01-01 GMT; windows include both ends.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "crashclient/CRBreadcrumbsArchive.h"
#include "crashclient/CRRequestState.h"
#include "platform/core/Value.h"

class CRNewBreadcrumbs {
 public:
  static constexpr uint32_t kCapacity = 100;
  /// At most this many crumbs answer a window query (the newest).
  static constexpr size_t kWindowLimit = 100;
  static constexpr size_t kUserTextLimit = 140;

  /// A store with a journal of its own name.
  explicit CRNewBreadcrumbs(const std::string& name,
                            std::shared_ptr<CRDirectoryTree> tree = CRDirectoryTree::sharedInstance(),
                            platform::ClockPtr clock = platform::Clock::real());

  void addBreadcrumb(uint32_t type, const platform::Value& object) { archive_->addBreadcrumb(type, object); }
  /// Reads (and compacts) the journal; the newest kWindowLimit crumbs whose
  /// time lies in [from, to], oldest first. A time that does not read counts
  /// as 0. An exception goes to the internal error report and answers [].
  platform::Array recentBreadcrumbsFrom(double from, double to);
  platform::Array recentBreadcrumbs() {
    return recentBreadcrumbsFrom(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
  }
  void clearBreadcrumbs() { archive_->clearBreadcrumbs(); }
  const std::shared_ptr<CRBreadcrumbsArchive>& archive() const { return archive_; }

  // The three stores, made on first use in the shared directory tree.
  static std::shared_ptr<CRNewBreadcrumbs> userBreadcrumbs();
  static std::shared_ptr<CRNewBreadcrumbs> systemBreadcrumbs();
  static std::shared_ptr<CRNewBreadcrumbs> networkBreadcrumbs();
  /// Puts other stores in place of the three (tests); null ones are made again on use.
  static void setSharedStores(std::shared_ptr<CRNewBreadcrumbs> user, std::shared_ptr<CRNewBreadcrumbs> system,
                              std::shared_ptr<CRNewBreadcrumbs> network);

  /// The text cut to 140 characters; the priority as an unsigned number.
  static void leaveUserBreadcrumb(std::string_view text, int32_t priority);
  static void leaveNetworkBreadcrumb(const CRRequestStatePtr& record);
  static void leaveEventBreadcrumb(std::string_view event);
  /// Code 0 or 1.
  static void leaveReachabilityBreadcrumb(int code);
  /// Code 2 or 3.
  static void leaveReachabilityBreadcrumb(int code, std::string_view type);
  /// Code 4.
  static void leaveReachabilityBreadcrumb(int code, std::string_view fromType, std::string_view toType);
  static void leaveViewBreadcrumb(const platform::Value& event, std::string_view viewName);
  static void leaveErrorBreadcrumb(std::string_view name, std::string_view reason);
  /// With the crash's own time stamp.
  static void leaveCrashBreadcrumb(std::string_view name, std::string_view reason, const std::string& timestamp);

  static platform::Array extractSystemBreadcrumbsFrom(double from, double to);
  static platform::Array extractSystemBreadcrumbs();
  /// The network crumbs of the window reduced to their call arrays, oldest first.
  static platform::Array extractEndpointsFrom(double from, double to);
  static platform::Array extractEndpoints();

 private:
  std::shared_ptr<CRBreadcrumbsArchive> archive_;
};
