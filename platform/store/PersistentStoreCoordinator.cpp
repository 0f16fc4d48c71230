/*
 * Ties a model to a single open SQLite store and answers questions about that store, giving empty
 * texts while there is none.
 */
#include "platform/store/PersistentStoreCoordinator.h"

#include "platform/store/StoreError.h"
#include "platform/store/internal/SQLiteStore.h"

namespace platform {

PersistentStoreCoordinator::PersistentStoreCoordinator(ManagedObjectModelPtr model) : model_(std::move(model)) {}

// Defined here, where SQLiteStore is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
PersistentStoreCoordinator::~PersistentStoreCoordinator() = default;

bool PersistentStoreCoordinator::addPersistentStore(const std::string& path, const Dictionary& options,
                                                    ErrorPtr* error) {
  if (store_ || !model_) {
    if (error)
      *error = Error::make(std::string(kCocoaErrorDomain), kStoreOperationError,
                           store_ ? "The coordinator already has a store" : "The coordinator has no model");
    return false;
  }
  // A failed open leaves the pointer null, so a later call may try again.
  store_ = detail::SQLiteStore::open(path, model_, options, error);
  return store_ != nullptr;
}

std::string PersistentStoreCoordinator::storePath() const { return store_ ? store_->path() : std::string(); }

std::string PersistentStoreCoordinator::storeIdentifier() const {
  return store_ ? store_->identifier() : std::string();
}

}  // namespace platform
