#pragma once
// Small helpers every part of the client uses: time stamps, JSON, nil
// guards, cutting texts, the active network type, the last known position
// and the debugger test.
//
// Time stamps are GMT texts in the "en_US" locale: "yyyy-MM-dd'T'HH:mm:ss"
// (breadcrumbs, crash times) and "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" (reports),
// read back as seconds since the reference date (2001-01-01 GMT).
// "Characters" of a text are its Unicode code points; a cut never splits one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/location/Location.h"

// --- Time stamps -----------------------------------------------------------

/// Now as "yyyy-MM-dd'T'HH:mm:ss".
std::string timestamp_string_now();
std::string timestamp_string_from_date(platform::Date date);
/// Seconds since the reference date of a "yyyy-MM-dd'T'HH:mm:ss" text; a
/// text that does not read counts as the reference date itself (0).
double timestamp_from_string(std::string_view text);
/// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'".
std::string timestamp_ms_string_from_date(platform::Date date);
/// Seconds since the reference date of a "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" text; 0 when it does not read.
double timestamp_from_ms_string(std::string_view text);
/// milliseconds / 1000 (NaN stays NaN).
double seconds_from_milliseconds(double milliseconds);

// --- JSON ------------------------------------------------------------------

/// The document (an array or an object), or nil for no bytes or a parse error.
platform::Value json_object_from_data(const platform::Data& data);
platform::Value json_object_from_data(std::string_view text);
/// Compact JSON bytes, or nothing for nil or a value JSON cannot hold.
std::optional<platform::Data> json_data_from_object(const platform::Value& object);
std::optional<std::string> json_string_from_object(const platform::Value& object);
/// The file's JSON, or nil when it is unreadable or not JSON.
platform::Value json_object_from_file(const std::string& path);
/// False when the value cannot be written as JSON or the file cannot be written.
bool json_write_to_file(const platform::Value& object, const std::string& path, bool atomically);
/// The number, or the texts "INFINITY", "-INFINITY" and "NAN" that JSON can carry.
platform::Value json_value_from_double(double value);
/// A number's double; "INFINITY"/"+INFINITY", "-INFINITY" and "NAN" (any case)
/// as those; any other text, nil and other values 0.
double double_from_json_value(const platform::Value& value);

// --- Nil guards --------------------------------------------------------------

inline constexpr std::string_view kCRPreventNilException = "PreventNil";

bool is_nil_or_null(const platform::Value& value);
/// The value; nil raises "PreventNil" ("Attempted to use nil object").
const platform::Value& require_non_nil(const platform::Value& value);
/// Adds the value, or `fallback` when the value is nil.
void add_object_or_default(platform::ArrayBuilder& array, const platform::Value& value,
                           const platform::Value& fallback);
/// Copies source[key] into destination, or stores `fallback` when the source
/// lacks the key. Nothing when either container is missing.
void copy_value_or_default(platform::DictionaryBuilder* destination, const platform::Dictionary* source,
                           std::string_view key, const platform::Value& fallback);

// --- Texts -------------------------------------------------------------------

/// The number of characters of the UTF-8 text.
size_t cr_characterCount(std::string_view text);
/// The first `count` characters of the text (all of it when shorter).
std::string cr_prefixCharacters(std::string_view text, size_t count);
/// The text when shorter than 256 characters; else its first 255, after
/// logging "[Vigil] error: Truncating long string to 255 characters: "<text>"".
std::string truncate_to_255(std::string_view text);

// --- Network type and position ----------------------------------------------

/// 0 mobile data, 1 Wi-Fi, 2 not known yet, 3 offline.
enum CRActiveNetwork : int64_t {
  kCRNetworkCellular = 0,
  kCRNetworkWiFi = 1,
  kCRNetworkUnknown = 2,
  kCRNetworkOffline = 3,
};
/// From the two flags the engine's reachability updates record: unknown
/// while either is unknown, offline without internet, Wi-Fi, else mobile.
int64_t active_network_type();
void set_wifi_reachable(bool reachable);
void set_internet_reachable(bool reachable);
/// Both flags back to "not known yet" (tests).
void cr_resetReachabilityFlags();

/// The last position the application gave the client (none: unknown).
void set_current_location(std::optional<platform::Location> location);
std::optional<platform::Location> current_location();

// --- Process -----------------------------------------------------------------

/// A debugger traces this process.
bool cr_isDebuggerConnected();

// --- Versions ----------------------------------------------------------------
/// Compares two dotted version texts number by number ("10.2" > "9.3",
/// "7" == "7.0"): -1, 0 or 1. Missing or unreadable parts count as 0.
int cr_compareVersions(std::string_view a, std::string_view b);
