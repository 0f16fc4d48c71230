#pragma once
// The hit store's schema, its files and its opening: the entity "TGHit" in
// its current form and in the previous one (without "lastDispatchTime"),
// described as maps and lists, and the migration from the previous form.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/ManagedObjectModel.h"
#include "platform/store/PersistentStoreCoordinator.h"

class TGModel {
 public:
  static constexpr std::string_view kEntityName = "TGHit";
  // The attributes, in schema order.
  static constexpr std::string_view kDispatchURL = "dispatchURL";
  static constexpr std::string_view kTimestamp = "timestamp";
  static constexpr std::string_view kDispatchTime = "dispatchTime";
  static constexpr std::string_view kRetryCount = "retryCount";
  static constexpr std::string_view kLastDispatchTime = "lastDispatchTime";
  /// The migration's target, beside the store.
  static constexpr std::string_view kMigrationFileName = "migration-temp.sql";

  /// The description maps of the current schema and of the previous one.
  static platform::Dictionary modelDescription();
  static platform::Dictionary previousModelDescription();
  static std::optional<platform::EntityDescription> entityWithDescription(const platform::Dictionary& description);
  static platform::ManagedObjectModelPtr modelWithDescription(const platform::Dictionary& description);
  /// The current schema (made once).
  static const platform::ManagedObjectModelPtr& model();

  /// A coordinator with the store at `path` added: a store of the previous
  /// schema is migrated first; a file that is no store, a damaged one or one
  /// of another schema is deleted and made anew. Nothing when the store
  /// cannot be opened: a busy, read-only or full file is left as it is.
  static platform::PersistentStoreCoordinatorPtr coordinatorWithURL(const std::string& path);
  /// A context on coordinatorWithURL, or nothing.
  static platform::ManagedObjectContextPtr contextWithURL(const std::string& path);
  /// Migrates the store at `path` from the previous schema into a file
  /// beside it and renames that over it. True only when the migrated store
  /// is in place; on false the store at `path` is as it was, and `error`
  /// says why.
  static bool migrateToCurrentVersion(const std::string& path, platform::ErrorPtr* error = nullptr);

  /// Every hit (at most `limit` when it is not 0), oldest first, unsaved changes included.
  static platform::FetchRequest requestHitsWithLimit(uint64_t limit);
  /// The same, of the hits never attempted or last attempted at or before `date`.
  static platform::FetchRequest requestHitsWithLimit(uint64_t limit, platform::Date lastDispatchedBefore);
};
