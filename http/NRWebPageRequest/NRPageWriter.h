#pragma once
// The archiver's page writer: writes a parsed HTML page (a document of
// libxml2's) as libxml2's HTML serialiser writes it without an XML
// declaration, byte for byte, with the new values of some of its nodes put in
// as it goes. A value's bytes (a resource embedded as a data URI) are encoded
// in Base64 straight into the output, so the document itself never holds them
// and nothing is encoded twice.
//
// The writer covers the pages libxml2's HTML parser makes in UTF-8 or with no
// encoding named (written in ASCII with character references, as libxml2
// does); for anything else (another output encoding, namespaces, nodes the
// HTML parser never makes, text that is not UTF-8) it answers Unsupported and
// the caller writes the page through libxml2's serialiser instead.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Value.h"

struct _xmlDoc;
struct _xmlNode;

namespace nr_internal {

/// A piece of a new value: text, then bytes written in Base64 (none for text alone).
struct NRPagePiece {
  std::string text;
  platform::Data bytes;
};
/// A node's new value: an attribute's, or the text of an element (the whole
/// text of a style element).
using NRPageValue = std::vector<NRPagePiece>;
using NRPageValues = std::unordered_map<const _xmlNode*, NRPageValue>;

/// The value as one text, the bytes in Base64.
std::string expandedPageValue(const NRPageValue& value);

/// Takes the written page a run at a time; false stops the writing.
using NRPageSink = std::function<bool(std::string_view)>;

enum class NRPageWriteResult {
  Written,
  SinkFailed,
  /// Not a page this writer writes as libxml2 would; part of it may have gone
  /// to the sink already.
  Unsupported,
};

/// Writes `doc` with `values` to `sink`. As libxml2's serialiser does, a page
/// with a named encoding first gets (or keeps) its Content-Type meta element
/// naming it, in the document itself.
NRPageWriteResult writeHTMLPage(_xmlDoc* doc, const NRPageValues& values, const NRPageSink& sink);

}  // namespace nr_internal
