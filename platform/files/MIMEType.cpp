/*
 * Answers lookups between file extensions and MIME types from two in-memory maps, one for each
 * direction. The first lookup that needs them parses the system's table into both, and later ones
 * reuse the result, so changes to that file while the process runs go unseen. Words are lowercased
 * when stored and again when looked up.
 */
#include "platform/files/MIMEType.h"

#include <unordered_map>

#include "platform/files/FileManager.h"
#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

struct Table {
  std::unordered_map<std::string, std::string> typeForExtension;
  std::unordered_map<std::string, std::string> extensionForType;
};

// Lines of "type ext1 ext2 ...", "#" comments. The first type listed for an
// extension wins.
const Table& table() {
  // Filled once, under the language's guard for static locals, so concurrent first calls wait for
  // a single parse. An unreadable file leaves both maps empty for the life of the process, and
  // lookups then return nothing.
  static const Table t = [] {
    Table t;
    auto data = FileManager::contentsOfFile("/etc/mime.types");
    if (!data) return t;
    std::string_view text = data->view();
    size_t i = 0;
    while (i < text.size()) {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(i, end - i);
      i = end + 1;
      if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
      std::string type;
      size_t k = 0;
      while (k < line.size()) {
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r')) ++k;
        size_t b = k;
        while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r') ++k;
        if (k == b) break;
        std::string word = asciiLowercase(line.substr(b, k - b));
        if (type.empty()) {
          type = word;
        } else {
          // emplace keeps an existing entry, so order in the file decides: "image/jpeg jpeg jpg"
          // maps both extensions to the type, but the type to "jpeg" alone.
          t.typeForExtension.emplace(word, type);
          t.extensionForType.emplace(type, word);
        }
      }
    }
    return t;
  }();
  return t;
}

}  // namespace

std::optional<std::string> mimeTypeForExtension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  const auto& map = table().typeForExtension;
  auto it = map.find(asciiLowercase(extension));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> mimeTypeForPath(std::string_view path) { return mimeTypeForExtension(pathExtension(path)); }

std::optional<std::string> preferredExtensionForMIMEType(std::string_view mimeType) {
  const auto& map = table().extensionForType;
  auto it = map.find(asciiLowercase(mimeType));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
