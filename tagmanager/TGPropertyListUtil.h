#pragma once
// Small property-list files in the application's Documents folder: the
// click referrers ("ClickReferrer") and the pixel tag's one-time ids
// ("rtm_img_unrepeatable").
//
// Every file has a serial queue of its own. Background writes of a file run
// on it in the order they were asked for, and the other operations on that
// file (read, write, remove) wait there for the writes asked before them, on
// the caller's thread; so an older copy never replaces a newer one, and a
// read sees every write asked before it.

#include <string>
#include <string_view>

#include "platform/core/Value.h"

class TGPropertyListUtil {
 public:
  /// The file name appended to the Documents folder.
  static std::string plistFilePath(std::string_view fileName);
  /// The property list in the file, or nil: a missing or unreadable file is
  /// logged at debug level ("No plist file: %@ found."), one that is no
  /// property list at info level ("Error reading plist: %@, format: %lur").
  static platform::Value readPropertyList(std::string_view fileName);
  /// Writes the list as a binary property list, atomically. False, with the
  /// warning "Failed to Write property list %@ with error %@", when the list
  /// cannot be written as one or the file cannot be written.
  static bool writePropertyList(std::string_view fileName, const platform::Value& data);
  /// writePropertyList in the background, after the writes of that file
  /// asked for before it.
  static void writePropertyListAsync(std::string_view fileName, platform::Value data);
  /// Removes the file; a failure other than a missing file is logged
  /// ("Error clearing out plist: %@ with error: %@"). False when nothing was removed.
  static bool removePropertyList(std::string_view fileName);
};
