#pragma once
// Facts about the main program's image, for reports: its identifier (the
// GNU build-id, which stands where a phone image has its UUID), its file name
// and its architecture.

#include <optional>
#include <string>

/// The main program's build-id as lower-case hexadecimal digits (40 for the
/// usual 20-byte id); nothing when the program has none.
std::optional<std::string> main_image_uuid_string();
/// The last path component of the main program's path.
std::string main_image_name();
/// "x86_64".
std::string main_image_arch();
