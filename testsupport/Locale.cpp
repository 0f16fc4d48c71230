/*
 * Takes the first installed locale that really writes a decimal comma, or else compiles one with
 * localedef. Both the numeric locale and LOCPATH belong to the whole process, so other threads see
 * the change.
 */
#include "testsupport/Locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "testsupport/TempDir.h"

namespace testsupport {
namespace {
bool usesComma() { return std::strcmp(std::localeconv()->decimal_point, ",") == 0; }
}  // namespace

ScopedNumericLocale::ScopedNumericLocale() {
  for (const char* name : {"nb_NO.UTF-8", "nb_NO.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name) && usesComma()) {
      active_ = true;
      return;
    }
  }
  dir_ = std::make_unique<TempDir>("ysportal-locale");
  std::string command = "localedef -i nb_NO -f UTF-8 '" + dir_->file("nb_NO.UTF-8").string() + "' >/dev/null 2>&1";
  // A failing exit status is tolerated as long as the output exists.
  if (std::system(command.c_str()) != 0 && !std::filesystem::exists(dir_->file("nb_NO.UTF-8"))) return;
  // Must come before setlocale, which looks for the compiled locale there.
  setenv("LOCPATH", dir_->path().c_str(), 1);
  active_ = std::setlocale(LC_NUMERIC, "nb_NO.UTF-8") != nullptr && usesComma();
}

ScopedNumericLocale::~ScopedNumericLocale() {
  std::setlocale(LC_NUMERIC, "C");
  if (dir_) unsetenv("LOCPATH");
}

}  // namespace testsupport
