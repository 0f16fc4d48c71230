/*
 * Gathers stateless conversions for time stamps, JSON, texts and versions, along with a little
 * process-wide state. The JSON functions build on one another: the file and data forms go through
 * the text forms, so nil, empty input and errors are handled in one place. The reachability flags
 * are atomics that active_network_type combines, and the last location sits behind its own mutex.
 */
#include "crashclient/CRHelpers.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "json/JsonParser.h"
#include "json/JsonWriter.h"
#include "platform/core/Log.h"
#include "platform/core/Utf8.h"
#include "platform/files/FileManager.h"
#include "platform/system/ProcessInfo.h"
#include "platform/text/DateFormatter.h"

namespace {

// Made once; DateFormatter serialises its own use.
const platform::DateFormatter& secondsFormatter() {
  // Never deleted, so the formatter can still be used while static objects are destroyed at exit.
  static const auto* f = new platform::DateFormatter("yyyy-MM-dd'T'HH:mm:ss", "en_US", "GMT");
  return *f;
}

const platform::DateFormatter& millisecondsFormatter() {
  static const auto* f = new platform::DateFormatter("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", "en_US", "GMT");
  return *f;
}

double secondsOf(const platform::DateFormatter& formatter, std::string_view text) {
  std::optional<platform::Date> date = formatter.date(text);
  return date ? date->secondsSinceReferenceDate() : 0;
}

// Folds only ASCII letters and does not depend on the locale; other bytes must be equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// 0 not known yet, 1 reachable, 2 not reachable.
std::atomic<int> gInternetFlag{0};
std::atomic<int> gWifiFlag{0};

// The mutex and the slot below are also never deleted, so late callers at exit still find them.
std::mutex& locationMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::optional<platform::Location>& locationSlot() {
  static auto* slot = new std::optional<platform::Location>();
  return *slot;
}

}  // namespace

std::string timestamp_string_now() { return timestamp_string_from_date(platform::Date::now()); }

std::string timestamp_string_from_date(platform::Date date) { return secondsFormatter().string(date); }

double timestamp_from_string(std::string_view text) { return secondsOf(secondsFormatter(), text); }

std::string timestamp_ms_string_from_date(platform::Date date) { return millisecondsFormatter().string(date); }

double timestamp_from_ms_string(std::string_view text) { return secondsOf(millisecondsFormatter(), text); }

double seconds_from_milliseconds(double milliseconds) { return milliseconds / 1000; }

platform::Value json_object_from_data(const platform::Data& data) { return json_object_from_data(data.view()); }

platform::Value json_object_from_data(std::string_view text) {
  if (text.empty()) return {};
  JsonParser parser;
  // The error is taken but not passed on; callers see only nil.
  platform::ErrorPtr error;
  return parser.objectWithString(text, &error);
}

std::optional<platform::Data> json_data_from_object(const platform::Value& object) {
  std::optional<std::string> text = json_string_from_object(object);
  if (!text) return std::nullopt;
  return platform::Data::fromString(*text);
}

std::optional<std::string> json_string_from_object(const platform::Value& object) {
  if (object.isNil()) return std::nullopt;
  JsonWriter writer;
  platform::ErrorPtr error;
  return writer.stringWithObject(object, &error);
}

platform::Value json_object_from_file(const std::string& path) {
  std::optional<platform::Data> data = platform::FileManager::contentsOfFile(path);
  if (!data) return {};
  return json_object_from_data(*data);
}

bool json_write_to_file(const platform::Value& object, const std::string& path, bool atomically) {
  std::optional<std::string> text = json_string_from_object(object);
  // The conversion comes first, so a value that cannot become JSON never reaches the file.
  return text && platform::FileManager::writeFile(path, std::string_view(*text), atomically);
}

platform::Value json_value_from_double(double value) {
  // JSON numbers cannot express NaN or the infinities, so they travel as texts that
  // double_from_json_value turns back.
  if (std::isnan(value)) return platform::Value("NAN");
  if (std::isinf(value)) return platform::Value(value > 0 ? "INFINITY" : "-INFINITY");
  return platform::Value(value);
}

double double_from_json_value(const platform::Value& value) {
  if (const platform::Number* n = value.asNumber()) return n->doubleValue();
  if (const std::string* s = value.asString()) {
    if (equalsIgnoringCase(*s, "INFINITY") || equalsIgnoringCase(*s, "+INFINITY"))
      return std::numeric_limits<double>::infinity();
    if (equalsIgnoringCase(*s, "-INFINITY")) return -std::numeric_limits<double>::infinity();
    if (equalsIgnoringCase(*s, "NAN")) return std::numeric_limits<double>::quiet_NaN();
  }
  return 0;
}

bool is_nil_or_null(const platform::Value& value) { return value.isNilOrNull(); }

// Returns the argument itself, not a copy, so the reference is valid only as long as the value
// passed in.
const platform::Value& require_non_nil(const platform::Value& value) {
  if (value.isNil()) throw platform::NamedException(std::string(kCRPreventNilException), "Attempted to use nil object");
  return value;
}

void add_object_or_default(platform::ArrayBuilder& array, const platform::Value& value,
                           const platform::Value& fallback) {
  array.add(value.isNil() ? fallback : value);
}

void copy_value_or_default(platform::DictionaryBuilder* destination, const platform::Dictionary* source,
                           std::string_view key, const platform::Value& fallback) {
  if (destination == nullptr || source == nullptr) return;
  // Only a lacking key takes the fallback; a null stored under the key is copied as it is.
  const platform::Value* found = source->find(key);
  destination->set(std::string(key), found ? *found : fallback);
}

size_t cr_characterCount(std::string_view text) {
  size_t count = 0;
  // decodeUTF8 moves i past one character while the loop header counts it.
  for (size_t i = 0; i < text.size(); ++count) platform::decodeUTF8(text, i);
  return count;
}

std::string cr_prefixCharacters(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) platform::decodeUTF8(text, i);
  return std::string(text.substr(0, i));
}

std::string truncate_to_255(std::string_view text) {
  // A text of at most 255 bytes has at most 255 characters.
  if (text.size() <= 255 || cr_characterCount(text) <= 255) return std::string(text);
  platform::log("[Vigil] error: Truncating long string to 255 characters: \"%s\"", text);
  return cr_prefixCharacters(text, 255);
}

int64_t active_network_type() {
  int internet = gInternetFlag.load();
  int wifi = gWifiFlag.load();
  // Both flags must be known first: internet 2 with Wi-Fi still 0 gives unknown, not offline. Once
  // both are known, missing internet outranks Wi-Fi.
  if (internet == 0 || wifi == 0) return kCRNetworkUnknown;
  if (internet == 2) return kCRNetworkOffline;
  if (wifi == 1) return kCRNetworkWiFi;
  return kCRNetworkCellular;
}

void set_wifi_reachable(bool reachable) { gWifiFlag.store(reachable ? 1 : 2); }

void set_internet_reachable(bool reachable) { gInternetFlag.store(reachable ? 1 : 2); }

void cr_resetReachabilityFlags() {
  gInternetFlag.store(0);
  gWifiFlag.store(0);
}

void set_current_location(std::optional<platform::Location> location) {
  std::lock_guard lock(locationMutex());
  locationSlot() = location;
}

std::optional<platform::Location> current_location() {
  std::lock_guard lock(locationMutex());
  return locationSlot();
}

bool cr_isDebuggerConnected() { return platform::ProcessInfo::isDebuggerAttached(); }

int cr_compareVersions(std::string_view a, std::string_view b) {
  // Reads the number before the next dot and cuts it, dot included, off the text; an empty text
  // gives 0.
  auto next = [](std::string_view& text) {
    uint64_t n = 0;
    size_t i = 0;
    while (i < text.size() && text[i] != '.') {
      // Characters other than digits are skipped, so "3b" reads as 3. The limit on n stops further
      // digits from being added before the number could overflow.
      if (text[i] >= '0' && text[i] <= '9' && n < UINT64_MAX / 10) n = n * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    text.remove_prefix(i < text.size() ? i + 1 : i);
    return n;
  };
  // Runs until both texts are used up, the shorter one supplying zeros: "7" and "7.0" compare 7
  // with 7, then 0 with 0, and are equal. "10.2" against "9.3" is settled by 10 and 9 in the first
  // round.
  while (!a.empty() || !b.empty()) {
    uint64_t x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
