/*
 * Reads and writes property lists by choosing a codec and leaving the parsing or encoding to it.
 * read() tells the form from the first bytes: the binary signature, then XML markup, and whatever
 * is left is tried as the old text form. The file functions join these to a FileManager call, and
 * errors from either step arrive through the same pointer.
 */
#include "platform/formats/PropertyList.h"

#include "platform/files/FileManager.h"
#include "platform/formats/internal/PropertyListCodec.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

Value failRead(ErrorPtr* error, std::string description) {
  if (error) *error = plist::makeError(PropertyList::kReadCorruptError, std::move(description));
  return Value();
}

}  // namespace

Value PropertyList::read(std::span<const uint8_t> bytes, PropertyListFormat* format, ErrorPtr* error) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (raw.starts_with("bplist")) {
    if (!raw.starts_with("bplist00")) {
      if (error) *error = plist::makeError(kReadUnknownVersionError, "Unknown binary property list version");
      return Value();
    }
    // Set before parsing, here and below, so the caller learns the detected format even when the
    // parse then fails.
    if (format) *format = PropertyListFormat::Binary;
    return plist::readBinary(bytes, error);
  }
  // Text forms: find the first significant character, through a byte-order mark.
  std::optional<std::string> converted;
  std::string_view text = raw;
  if (raw.starts_with("\xFE\xFF") || raw.starts_with("\xFF\xFE")) {
    converted = convertToUTF8(bytes, kUTF16StringEncoding);
    if (!converted) return failRead(error, "The property list is not valid UTF-16");
    // This is a view into converted, which is declared outside the block so that it lives until
    // readText has run.
    text = *converted;
  } else if (raw.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  std::string_view lead = trimmingWhitespaceAndNewlines(text.substr(0, std::min<size_t>(text.size(), 64)));
  if (lead.starts_with("<?xml") || lead.starts_with("<plist") || lead.starts_with("<!")) {
    if (format) *format = PropertyListFormat::XML;
    // The XML reader gets the original bytes, any byte-order mark included, and not the converted
    // text.
    return plist::readXML(bytes, error);
  }
  // Text converted from UTF-16 is UTF-8 already, so only unconverted input is checked.
  if (!converted && !isValidUTF8(text)) return failRead(error, "The property list is not valid UTF-8");
  if (format) *format = PropertyListFormat::OpenStep;
  return plist::readText(text, error);
}

std::optional<Data> PropertyList::write(const Value& value, PropertyListFormat format, ErrorPtr* error) {
  switch (format) {
    case PropertyListFormat::Binary: return plist::writeBinary(value, error);
    case PropertyListFormat::XML: return plist::writeXML(value, error);
    case PropertyListFormat::OpenStep: break;
  }
  if (error) *error = plist::makeError(kWriteInvalidError, "Property lists are written as XML or binary");
  return std::nullopt;
}

Value PropertyList::readFile(const std::string& path, PropertyListFormat* format, ErrorPtr* error) {
  auto data = FileManager::contentsOfFile(path, error);
  if (!data) return Value();
  return read(data->span(), format, error);
}

bool PropertyList::writeFile(const Value& value, const std::string& path, PropertyListFormat format, bool atomically,
                             ErrorPtr* error) {
  // Encoding comes first, so a value that cannot be written leaves an existing file untouched.
  auto data = write(value, format, error);
  return data && FileManager::writeFile(path, *data, atomically, error);
}

// Runs the whole binary encoding and discards the bytes, so the cost grows with the size of the
// value.
bool PropertyList::isValid(const Value& value) { return plist::writeBinary(value, nullptr).has_value(); }

}  // namespace platform
