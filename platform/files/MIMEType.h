#pragma once
// MIME types by file extension, from the system's table (/etc/mime.types).

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// The preferred type for the extension, compared without case ("png" and
/// "PNG" → "image/png"); nothing when the table knows none.
std::optional<std::string> mimeTypeForExtension(std::string_view extension);
/// The type for the path's extension; nothing when the table knows none.
std::optional<std::string> mimeTypeForPath(std::string_view path);
/// The first extension the table lists for the type; nothing when none.
std::optional<std::string> preferredExtensionForMIMEType(std::string_view mimeType);

}  // namespace platform
