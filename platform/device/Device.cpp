#include "platform/device/Device.h"

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <optional>

namespace platform {

namespace {

std::mutex gMutex;
std::optional<DeviceInfo> gCurrent;

// "nb_NO.UTF-8@euro" → "nb_NO"; "C" and "POSIX" → empty.
std::string localeFromEnvironmentValue(std::string_view value) {
  size_t cut = value.find_first_of(".@");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  if (value.empty() || value == "C" || value == "POSIX") return {};
  return std::string(value);
}

std::string environment(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::string localeVariable() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = environment(name);
    if (!v.empty()) return v;
  }
  return {};
}

std::string languageTag(std::string_view locale) {
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

DeviceInfo Device::detect() {
  DeviceInfo info;
  info.model = "iPhone";
  struct utsname u;
  if (::uname(&u) == 0) {
    info.machine = u.machine;
    info.systemName = u.sysname;
    info.systemVersion = u.release;
    info.name = u.nodename;
  }
  std::string locale = localeFromEnvironmentValue(localeVariable());
  info.localeIdentifier = locale.empty() ? "en_US" : locale;
  // LANGUAGE lists the preferred languages ("nb:nn:en") unless the locale is C.
  std::string languages = environment("LANGUAGE");
  if (!languages.empty() && !locale.empty()) {
    size_t i = 0;
    while (i <= languages.size()) {
      size_t colon = languages.find(':', i);
      if (colon == std::string::npos) colon = languages.size();
      std::string one = localeFromEnvironmentValue(std::string_view(languages).substr(i, colon - i));
      if (!one.empty()) info.preferredLanguages.push_back(languageTag(one));
      i = colon + 1;
    }
  }
  if (info.preferredLanguages.empty()) info.preferredLanguages.push_back(locale.empty() ? "en" : languageTag(locale));
  return info;
}

DeviceInfo Device::current() {
  std::lock_guard lock(gMutex);
  if (!gCurrent) gCurrent = detect();
  return *gCurrent;
}

void Device::setCurrent(DeviceInfo info) {
  std::lock_guard lock(gMutex);
  gCurrent = std::move(info);
}

void Device::reset() {
  std::lock_guard lock(gMutex);
  gCurrent.reset();
}

std::string localeLanguageCode(std::string_view localeIdentifier) {
  size_t cut = localeIdentifier.find_first_of("_-");
  return std::string(localeIdentifier.substr(0, cut));
}

std::string localeCountryCode(std::string_view localeIdentifier) {
  // language[_-Script][_-REGION]...: the region is the two-letter or three-digit part.
  size_t i = localeIdentifier.find_first_of("_-");
  while (i != std::string_view::npos) {
    size_t next = localeIdentifier.find_first_of("_-@.", i + 1);
    std::string_view part =
        localeIdentifier.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
    bool alpha2 = part.size() == 2 && isalpha(static_cast<unsigned char>(part[0])) &&
                  isalpha(static_cast<unsigned char>(part[1]));
    bool digits3 = part.size() == 3 && isdigit(static_cast<unsigned char>(part[0])) &&
                   isdigit(static_cast<unsigned char>(part[1])) && isdigit(static_cast<unsigned char>(part[2]));
    if (alpha2 || digits3) {
      std::string out(part);
      for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      return out;
    }
    if (next == std::string_view::npos || localeIdentifier[next] == '@' || localeIdentifier[next] == '.') break;
    i = next;
  }
  return {};
}

}  // namespace platform
