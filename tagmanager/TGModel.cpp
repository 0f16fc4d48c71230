#include "tagmanager/TGModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/core/ErrorCodes.h"
#include "platform/core/Format.h"
#include "platform/files/FileManager.h"
#include "platform/store/Migration.h"
#include "platform/store/StoreError.h"
#include "platform/text/Path.h"

using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

namespace {

Value attribute(std::string_view name, platform::AttributeType type, bool indexed, bool optional) {
  return Value(Dictionary{{"name", Value(name)},
                          {"attributeType", Value(static_cast<uint64_t>(type))},
                          {"indexed", Value(indexed)},
                          {"optional", Value(optional)}});
}

Dictionary describe(bool withLastDispatchTime) {
  using platform::AttributeType;
  platform::ArrayBuilder properties;
  properties.add(attribute(TGModel::kDispatchURL, AttributeType::String, true, false));
  properties.add(attribute(TGModel::kTimestamp, AttributeType::Date, true, false));
  properties.add(attribute(TGModel::kDispatchTime, AttributeType::Date, true, true));
  properties.add(attribute(TGModel::kRetryCount, AttributeType::Integer16, false, true));
  if (withLastDispatchTime) properties.add(attribute(TGModel::kLastDispatchTime, AttributeType::Date, true, true));
  Value entity(Dictionary{{"name", Value(TGModel::kEntityName)},
                          {"managedObjectClassName", Value(TGModel::kEntityName)},
                          {"properties", Value(properties.build())}});
  return Dictionary{{"entities", Value(platform::Array{entity})}};
}

bool hasCode(const ErrorPtr& error, long code) {
  return error && error->domain() == platform::kCocoaErrorDomain && error->code() == code;
}

// The file cannot be a store of ours: it is no database, a damaged one, or
// one of neither schema. Anything else (busy, read-only, a full disk) may
// pass, and the hits in the file are kept.
bool isUnusableStore(const ErrorPtr& error) {
  if (hasCode(error, platform::kStoreFileCorruptError) || hasCode(error, platform::kMigrationMissingSourceModelError))
    return true;
  // A migration that failed because the old file turned out damaged.
  if (hasCode(error, platform::kMigrationError)) {
    return isUnusableStore(error->underlyingError());
  }
  return false;
}

// The store file and what SQLite keeps beside it: a journal left from the
// old file must not be played into a new one.
void removeStoreFiles(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) platform::FileManager::removeItem(path + suffix);
}

ErrorPtr posixError(int code, const std::string& path, std::string_view what) {
  return platform::FileManager::makeError(platform::kFileWriteUnknownError, code, path, what);
}

}  // namespace

Dictionary TGModel::modelDescription() { return describe(true); }

Dictionary TGModel::previousModelDescription() { return describe(false); }

std::optional<platform::EntityDescription> TGModel::entityWithDescription(const Dictionary& description) {
  return platform::EntityDescription::withDescription(description);
}

platform::ManagedObjectModelPtr TGModel::modelWithDescription(const Dictionary& description) {
  return platform::ManagedObjectModel::withDescription(description);
}

const platform::ManagedObjectModelPtr& TGModel::model() {
  static const platform::ManagedObjectModelPtr model = modelWithDescription(modelDescription());
  return model;
}

platform::PersistentStoreCoordinatorPtr TGModel::coordinatorWithURL(const std::string& path) {
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(model());
  // Every hit stored and every hit sent is a save: they go to the store's log
  // without a flush each. A saved hit outlives the process, killed or not;
  // only a crash of the device may lose the last ones (or send them again).
  const Dictionary options{{std::string(platform::PersistentStoreCoordinator::kWriteAheadLogOption), Value(true)}};
  ErrorPtr error;
  if (coordinator->addPersistentStore(path, options, &error)) return coordinator;
  if (hasCode(error, platform::kStoreIncompatibleVersionHashError)) {
    ErrorPtr migrationError;
    if (!migrateToCurrentVersion(path, &migrationError)) {
      if (!isUnusableStore(migrationError)) return nullptr;
      removeStoreFiles(path);
    }
  } else if (isUnusableStore(error)) {
    removeStoreFiles(path);
  } else {
    return nullptr;
  }
  if (coordinator->addPersistentStore(path, options, &error)) return coordinator;
  return nullptr;
}

platform::ManagedObjectContextPtr TGModel::contextWithURL(const std::string& path) {
  platform::PersistentStoreCoordinatorPtr coordinator = coordinatorWithURL(path);
  if (!coordinator) return nullptr;
  return platform::ManagedObjectContext::create(std::move(coordinator));
}

bool TGModel::migrateToCurrentVersion(const std::string& path, ErrorPtr* error) {
  ErrorPtr ignored;
  ErrorPtr& failure = error ? *error : ignored;
  platform::ManagedObjectModelPtr previous = modelWithDescription(previousModelDescription());
  if (!previous) return false;
  std::shared_ptr<const platform::MappingModel> mapping =
      platform::MappingModel::inferredMappingModel(*previous, *model(), &failure);
  if (!mapping) return false;

  const std::string folder = platform::deletingLastPathComponent(path);
  const std::string temporary = platform::appendingPathComponent(folder, kMigrationFileName);
  removeStoreFiles(temporary);
  platform::MigrationManager manager(previous, model());
  if (!manager.migrateStore(path, *mapping, temporary, &failure)) {
    removeStoreFiles(temporary);
    return false;
  }
  // The old file's journal, if any, was played back when the migration read
  // it; one left beside the new file would be taken for the new file's own.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) platform::FileManager::removeItem(path + suffix);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = posixError(errno, path, "Replacing the store with its migrated copy");
    removeStoreFiles(temporary);
    return false;
  }
  // The new name reaches the disk with the folder.
  const int directory = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return true;
}

platform::FetchRequest TGModel::requestHitsWithLimit(uint64_t limit) {
  return platform::FetchRequest{.entityName = std::string(kEntityName),
                                .sortDescriptors = {{std::string(kTimestamp), true}},
                                .fetchLimit = static_cast<size_t>(limit),
                                .includesPendingChanges = true};
}

platform::FetchRequest TGModel::requestHitsWithLimit(uint64_t limit, platform::Date lastDispatchedBefore) {
  platform::FetchRequest request = requestHitsWithLimit(limit);
  request.predicate = platform::Predicate::predicateWithFormat(
      "(%K == NIL) OR (%K <= %@)", {Value(kLastDispatchTime), Value(kLastDispatchTime), Value(lastDispatchedBefore)});
  return request;
}
