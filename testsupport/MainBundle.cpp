/*
 * Writes a minimal bundle folder and makes it the platform's main bundle until destruction.
 */
#include "testsupport/MainBundle.h"

#include <filesystem>
#include <fstream>

#include "platform/system/Bundle.h"

namespace testsupport {

ScopedMainBundle::ScopedMainBundle(const std::string& localization) : folder_("ysportal-bundle") {
  std::filesystem::create_directory(folder_.path() / (localization + ".lproj"));
  // The unnamed stream is closed at the end of this statement, so the plist is completely written
  // before the bundle path is set.
  std::ofstream(folder_.path() / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleDevelopmentRegion</key><string>"
      << localization << "</string></dict></plist>\n";
  platform::Bundle::setMainBundlePath(folder_.path().string());
}

ScopedMainBundle::~ScopedMainBundle() { platform::Bundle::setMainBundlePath(""); }

}  // namespace testsupport
