#pragma once
// A bounded list of typed crumbs, and (for the purpose "all") its journal:
// two files "0.dat" and "1.dat" in <root>/<name>, each a plain run of
// records, a record being a 2-byte length (native byte order) followed by
// that many bytes of one crumb as compact JSON. Every record is forced to
// storage before addBreadcrumb returns, so a process killed at any moment
// leaves every crumb it added readable.
//
//   CRBreadcrumbsArchive archive("systemBreadcrumbs", 100, "all");
//   archive.addBreadcrumb(3, platform::Dictionary{{"event", "foregrounded"}});
//   platform::Array previous = archive.readBreadcrumbs();   // and compacts
//
// A crumb is [time "yyyy-MM-dd'T'HH:mm:ss", type] for type 0 and
// [time, type, object] for any other type.
//
// Writing: the newest crumbs go to "1.dat", the batch of `max` before them
// to "0.dat"; crumb number k*max + 1 (counted since the last compaction)
// turns "1.dat" into "0.dat" and starts a new "1.dat". A record that cannot
// be written whole (a full disk) is cut off the file again, so the journal
// never holds a torn record in the middle; a crumb whose JSON would not fit
// a record (65,535 bytes) stays in memory only.
//
// Reading takes at most the newest `max` records of each file and stops a
// file at its first torn or implausible record; compaction then writes what
// was read back into the files at most `max` records each. Files that hold
// just that already are left as they are, so a process killed while reading
// loses nothing.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crashclient/CRDirectoryTree.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"

class CRBreadcrumbsArchive {
 public:
  static constexpr size_t kMaxRecordBytes = 65535;
  static constexpr std::string_view kJournalPurpose = "all";

  /// A journal for the purpose "all" (in `tree`, read at once); a list in
  /// memory only for any other purpose.
  CRBreadcrumbsArchive(std::string name, uint32_t maxBreadcrumbCount, std::string_view purpose,
                       std::shared_ptr<CRDirectoryTree> tree = CRDirectoryTree::sharedInstance(),
                       platform::ClockPtr clock = platform::Clock::real());
  ~CRBreadcrumbsArchive();
  CRBreadcrumbsArchive(const CRBreadcrumbsArchive&) = delete;
  CRBreadcrumbsArchive& operator=(const CRBreadcrumbsArchive&) = delete;

  /// Type 0 takes no object ("Expecting object==nil"), every other type one
  /// ("Expecting object!=nil"); both raise kCRInternalInconsistencyException.
  void addBreadcrumb(uint32_t type, const platform::Value& object, const std::string& timestamp);
  /// The same at the clock's now.
  void addBreadcrumb(uint32_t type, const platform::Value& object);

  /// The last `max` crumbs of the list in memory, oldest first.
  platform::Array recentBreadcrumbs() const;
  /// Reads the journal, compacts it and answers what was read, oldest first.
  /// The list in memory is empty afterwards.
  platform::Array readBreadcrumbs();
  /// Closes and removes both files and empties the list.
  void clearBreadcrumbs();

  /// The crumbs of one journal file appended to `into` (at most the newest
  /// `max`); answers whether the file held exactly that, whole records and
  /// no more than `max` (a missing file counts as such).
  bool readBreadcrumbsFromFile(const std::string& path, std::vector<platform::Value>& into) const;
  /// An array of 2 or 3 elements, a text then a number.
  static bool isPlausibleBreadcrumb(const platform::Value& crumb);

  const std::string& name() const { return name_; }
  uint32_t max() const { return max_; }
  bool hasJournal() const { return hasJournal_; }
  const std::string& nameDirectory() const { return nameDirectory_; }
  const std::string& path0() const { return path0_; }
  const std::string& path1() const { return path1_; }
  /// Crumbs added since the journal was last compacted.
  uint64_t breadcrumbCount() const;
  /// The length of the list in memory.
  size_t getBreadcrumbCount() const;
  const platform::ClockPtr& clock() const { return clock_; }

 private:
  void addBreadcrumbToArray(const platform::Value& crumb);
  void addBreadcrumbToFile(const platform::Value& crumb);
  void addBreadcrumbShuffleFiles();
  bool addBreadcrumbOpenFile();
  bool openFile(const std::string& path);
  void closeFile();
  /// Appends `bytes` (whole records) and forces them to storage; on failure
  /// cuts the file back to its old length and closes it.
  bool appendRecords(std::string_view bytes);
  static bool encodeRecord(const platform::Value& crumb, std::string& out);
  void saveBreadcrumbs();
  /// Drops the list in memory and goes on appending to files that are already compact.
  void keepCompactFiles(size_t count, bool secondHasRecords);

  const std::string name_;
  const uint32_t max_;
  const platform::ClockPtr clock_;
  bool hasJournal_ = false;
  std::shared_ptr<CRDirectoryTree> tree_;
  std::string nameDirectory_, path0_, path1_;

  mutable std::recursive_mutex mutex_;
  std::deque<platform::Value> breadcrumbs_;
  uint64_t breadcrumbCount_ = 0;
  platform::UniqueFd file_;
  uint64_t fileSize_ = 0;
  std::string record_;  // reused for each record
};
