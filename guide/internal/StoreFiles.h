#pragma once
// The offline store's file and the files SQLite keeps beside it (the
// rollback journal, the write-ahead log and its index), moved as one.

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/Error.h"

namespace guide_detail {

/// The suffixes of the files SQLite keeps beside a store file.
inline constexpr std::string_view kStoreSideSuffixes[] = {"-journal", "-wal", "-shm"};

/// Moves one file; false with *error set when it could not.
using MoveFile = std::function<bool(const std::string& from, const std::string& to, platform::ErrorPtr* error)>;

/// Moves the store file at `path` to `to`, then each file beside it that
/// exists to `to` with the same suffix: all of them or none. When a move
/// fails, what was moved is moved back (the side files, then the store
/// file), so that a store file is never left without its journal, nor a
/// journal beside an empty name where a new store would take it up. False,
/// with *error set to the failure, when the files are where they were (or,
/// should a move back fail too, as the log says).
bool moveStoreFiles(const std::string& path, const std::string& to, const MoveFile& move, platform::ErrorPtr* error);

}  // namespace guide_detail
