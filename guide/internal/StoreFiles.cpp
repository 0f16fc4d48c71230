/*
 * Moves a store file and its SQLite side files as a group: the list of moves is complete before
 * the first one runs, and a failure part-way undoes the finished ones in reverse.
 */
#include "guide/internal/StoreFiles.h"

#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/files/FileManager.h"

namespace guide_detail {

bool moveStoreFiles(const std::string& path, const std::string& to, const MoveFile& move, platform::ErrorPtr* error) {
  // The store file first: a side file is only ever moved to where its store
  // file already is.
  std::vector<std::pair<std::string, std::string>> moves{{path, to}};
  for (std::string_view suffix : kStoreSideSuffixes) {
    std::string side = path + std::string(suffix);
    if (platform::FileManager::fileExists(side)) moves.emplace_back(std::move(side), to + std::string(suffix));
  }
  for (size_t done = 0; done < moves.size(); ++done) {
    if (move(moves[done].first, moves[done].second, error)) continue;
    // With a store, "-journal" and "-wal", a failure at index 2 undoes 1, then 0. Errors here go
    // to `back`, so *error keeps the first failure.
    while (done-- > 0) {
      platform::ErrorPtr back;
      if (!move(moves[done].second, moves[done].first, &back))
        platform::log("%@ could not be moved back to %@: %@", moves[done].second, moves[done].first,
                      back ? back->description() : std::string("(null)"));
    }
    return false;
  }
  return true;
}

}  // namespace guide_detail
