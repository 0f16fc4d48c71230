#pragma once
// Errors of the object store. Store errors are in kCocoaErrorDomain with the
// codes below (file codes from FileError where the file itself is the
// trouble); the SQLite result code behind one, when there is one, is the
// underlying error in kSQLiteErrorDomain, and the store's path is under
// kFilePathKey.

#include <string_view>

#include "platform/core/ErrorCodes.h"

namespace platform {

/// SQLite's own result codes (extended codes), as underlying errors.
inline constexpr std::string_view kSQLiteErrorDomain = "NSSQLiteErrorDomain";

/// User-info keys of store errors.
inline constexpr std::string_view kStoreFilePathKey = "NSFilePath";
/// The attribute a validation error is about, and the object.
inline constexpr std::string_view kValidationKeyErrorKey = "NSValidationErrorKey";
inline constexpr std::string_view kValidationObjectErrorKey = "NSValidationErrorObject";

/// Codes in kCocoaErrorDomain. A file that is busy, read-only or full keeps
/// its own code: only kStoreFileCorruptError says that the file is not a
/// usable store.
enum StoreError : long {
  /// The file is not a database, is damaged, or is a database of some other kind.
  kStoreFileCorruptError = 259,

  /// A value of the wrong kind for its attribute, or a key the entity does not have.
  kValidationValueError = 1550,
  /// A mandatory attribute has no value at save.
  kValidationMissingMandatoryPropertyError = 1570,
  /// An integer too large or too small for its attribute's width.
  kValidationNumberTooLargeError = 1610,
  kValidationNumberTooSmallError = 1620,

  /// The object an id names does not exist (deleted, or never saved in this store).
  kObjectReferentialIntegrityError = 133000,

  /// Writing a save failed; nothing of it was kept.
  kStoreSaveError = 134030,
  /// A fetch or count failed, or its request does not fit the entity (unknown key, wrong value type).
  kStoreFetchError = 134060,
  /// No store has been added, or a second one was.
  kStoreOperationError = 134070,
  /// The file could not be opened or created.
  kStoreOpenError = 134080,
  /// The file stayed locked by another connection for longer than the time-out.
  kStoreTimeoutError = 134090,
  /// The store was written with another model and was opened without automatic migration.
  kStoreIncompatibleVersionHashError = 134100,
  /// A migration failed; the source store is as it was.
  kMigrationError = 134110,
  /// The store to migrate was not written with the migration's source model.
  kMigrationMissingSourceModelError = 134130,
  /// Automatic migration found no way from the stored model to the current one.
  kMigrationMissingMappingModelError = 134140,
  /// No mapping can be inferred between the two models.
  kInferredMappingModelError = 134190,
};

}  // namespace platform
