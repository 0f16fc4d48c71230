#pragma once
// The application's home and its standard folders:
//
//   <home>/Documents                   user data that is kept (saved pages, stores)
//   <home>/Library                     the application's own files
//   <home>/Library/Caches              files that can be fetched again
//   <home>/Library/Preferences         user defaults
//   <home>/Library/Application Support support files
//   <home>/tmp                         temporary files
//
// The home is $YSPORTAL_HOME when set, else "ysportal" in the user's data
// folder ($XDG_DATA_HOME, or ~/.local/share). Tests point it at a fresh
// temporary folder with setHome. The folders are created when the home is
// first used or set. Thread-safe.

#include <string>

namespace platform {

class Sandbox {
 public:
  static std::string home();
  /// Moves the home (creating it and its folders); an empty path returns to
  /// the default home (made when next used).
  static void setHome(const std::string& path);
  /// The home the environment names, whether or not it is in use.
  static std::string defaultHome();

  static std::string documentsDirectory();
  static std::string libraryDirectory();
  static std::string cachesDirectory();
  static std::string preferencesDirectory();
  static std::string applicationSupportDirectory();
  static std::string temporaryDirectory();
};

}  // namespace platform
