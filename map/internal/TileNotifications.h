#pragma once
// Posting kKMTileRequestedNotification and kKMTileRetrievedNotification (not
// part of the map engine's interface): through the default notification
// centre, later on the main thread, with the tile's KMTileAddressKey as an
// unsigned 64-bit number for object and no user information.

#include "map/KMTileAddress.h"
#include "platform/core/Value.h"
#include "platform/runtime/NotificationCenter.h"

namespace map_detail {

inline void postTileNotification(const char* name, KMTileAddress tile) {
  platform::NotificationCenter::defaultCenter().postOnMain(name, platform::Value(KMTileAddressKey(tile)));
}

}  // namespace map_detail
