#include "http/NRWebPageRequest/NRPageWriter.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>

#include "platform/core/Utf8.h"
#include "platform/crypto/Base64.h"
#include "platform/text/MarkupEscaping.h"
#include "platform/text/Unicode.h"

namespace nr_internal {

std::string expandedPageValue(const NRPageValue& value) {
  std::string out;
  for (const auto& piece : value) {
    out.append(piece.text);
    if (!piece.bytes.empty()) out.append(platform::base64Encode(piece.bytes));
  }
  return out;
}

namespace {

// Stands for a piece's bytes inside an escaped value: never part of UTF-8
// text, so no escaping step touches it and it cannot be mistaken for text.
constexpr char kBytesMark = '\xff';

const char* text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// libxml2's escaping of text and attribute values in an HTML document: <, >
// and & as entities, other control characters than tab and line breaks
// dropped, everything else as it is. In an attribute, a server-side include
// comment and an "&{...}" script entity go through untouched.
void escapeEntities(std::string_view in, bool attribute, std::string& out) {
  size_t run = 0;  // the bytes from here on are escaped as a run
  auto verbatim = [&](size_t at, size_t end) {
    platform::appendEscapingMarkup(out, in.substr(run, at - run));
    out.append(in.substr(at, end - at));
    run = end;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (attribute && c == '<' && in.substr(i).starts_with("<!--")) {
      if (size_t end = in.find("-->", i); end != std::string_view::npos) {
        verbatim(i, end + 3);
        i = end + 2;
      }
    } else if (attribute && c == '&' && i + 1 < in.size() && in[i + 1] == '{') {
      if (size_t end = in.find('}', i); end != std::string_view::npos) {
        verbatim(i, end + 1);
        i = end;
      }
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') {
      verbatim(i, i);  // dropped
      run = i + 1;
    }
  }
  platform::appendEscapingMarkup(out, in.substr(run));
}

// libxml2's escaping of a URI attribute (href, src, action, a's name): leading
// blanks dropped, then every byte but letters, digits, -_.!~*'() and
// @/:=?;#%&,+<> as %XX.
void escapeURI(std::string_view in, std::string& out) {
  size_t start = 0;
  while (start < in.size() && isBlank(in[start])) start++;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : in.substr(start)) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == kBytesMark ||
        std::strchr("-_.!~*'()@/:=?;#%&,+<>", c) != nullptr) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
}

bool isURIAttribute(const xmlAttr* attribute) {
  const xmlNode* element = attribute->parent;
  if (!element || element->ns) return false;
  const auto* name = attribute->name;
  return !xmlStrcasecmp(name, BAD_CAST "href") || !xmlStrcasecmp(name, BAD_CAST "action") ||
         !xmlStrcasecmp(name, BAD_CAST "src") ||
         (!xmlStrcasecmp(name, BAD_CAST "name") && !xmlStrcasecmp(element->name, BAD_CAST "a"));
}

class Writer {
 public:
  Writer(const NRPageValues& values, const NRPageSink& sink, bool ascii) : values_(values), sink_(sink), ascii_(ascii) {
    out_.reserve(kFlushAt + 4096);
  }

  NRPageWriteResult write(xmlDocPtr doc) {
    if (doc->intSubset) writeDoctype(doc->intSubset);
    for (const xmlNode* child = doc->children; child && ok(); child = child->next) writeNode(child);
    put("\n");
    if (unsupported_) return NRPageWriteResult::Unsupported;
    if (!sinkFailed_ && !out_.empty() && !sink_(out_)) sinkFailed_ = true;
    return sinkFailed_ ? NRPageWriteResult::SinkFailed : NRPageWriteResult::Written;
  }

 private:
  static constexpr size_t kFlushAt = 128 << 10;

  bool ok() const { return !unsupported_ && !sinkFailed_; }

  void flushIfFull() {
    if (out_.size() < kFlushAt || !ok()) return;
    if (!sink_(out_)) sinkFailed_ = true;
    out_.clear();
  }

  // Output as it goes to the sink: in ASCII, every other character as an
  // entity where HTML has one, else as a character reference.
  void put(std::string_view s) {
    if (!ascii_) {
      out_.append(s);
      flushIfFull();
      return;
    }
    size_t i = 0;
    while (i < s.size()) {
      size_t run = i;
      while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) run++;
      out_.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
      // A malformed sequence decodes as U+FFFD from its one first byte.
      const size_t start = i;
      const char32_t c = platform::decodeUTF8(s, i);
      if (c == 0xFFFD && i - start != 3) {
        unsupported_ = true;
        return;
      }
      if (const htmlEntityDesc* entity = htmlEntityValueLookup(static_cast<unsigned int>(c))) {
        out_.append("&").append(text(BAD_CAST entity->name)).append(";");
      } else {
        out_.append("&#").append(std::to_string(static_cast<uint32_t>(c))).append(";");
      }
    }
    flushIfFull();
  }

  void putBase64(const platform::Data& bytes) {
    // Whole groups of three bytes encode on their own: a large resource goes
    // out a piece at a time.
    constexpr size_t kGroup = 3 * (kFlushAt / 4);
    for (size_t at = 0; at < bytes.size() && ok(); at += kGroup) {
      out_.append(platform::base64Encode(bytes.span().subspan(at, std::min(kGroup, bytes.size() - at))));
      flushIfFull();
    }
  }

  // An escaped value: its marks replaced by the pieces' bytes in turn.
  void putWithBytes(std::string_view escaped, const NRPageValue* value) {
    size_t piece = 0;
    for (;;) {
      size_t mark = escaped.find(kBytesMark);
      put(escaped.substr(0, mark));
      if (mark == std::string_view::npos) return;
      while (value && piece < value->size() && (*value)[piece].bytes.empty()) piece++;
      if (!value || piece == value->size()) {
        unsupported_ = true;
        return;
      }
      putBase64((*value)[piece++].bytes);
      escaped.remove_prefix(mark + 1);
    }
  }

  // The value as one text, each piece's bytes a mark; unsupported when some
  // text holds a mark of its own.
  std::string marked(const NRPageValue& value) {
    std::string out;
    for (const auto& piece : value) {
      if (piece.text.find(kBytesMark) != std::string::npos) {
        unsupported_ = true;
        return {};
      }
      out.append(piece.text);
      if (!piece.bytes.empty()) out.push_back(kBytesMark);
    }
    return out;
  }

  static void putQuoted(std::string_view value, std::string& out) {
    if (value.find('"') == std::string_view::npos) {
      out.append("\"").append(value).append("\"");
    } else if (value.find('\'') == std::string_view::npos) {
      out.append("'").append(value).append("'");
    } else {
      out.push_back('"');
      for (char c : value) c == '"' ? (void)out.append("&quot;") : out.push_back(c);
      out.push_back('"');
    }
  }

  void writeDoctype(const xmlDtd* dtd) {
    std::string line = "<!DOCTYPE ";
    line.append(text(dtd->name));
    if (dtd->ExternalID) {
      line.append(" PUBLIC ");
      putQuoted(text(dtd->ExternalID), line);
      if (dtd->SystemID) {
        line.push_back(' ');
        putQuoted(text(dtd->SystemID), line);
      }
    } else if (dtd->SystemID) {
      line.append(" SYSTEM ");
      putQuoted(text(dtd->SystemID), line);
    }
    line.append(">\n");
    put(line);
  }

  const NRPageValue* newValue(const void* node) const {
    auto it = values_.find(static_cast<const xmlNode*>(node));
    return it == values_.end() ? nullptr : &it->second;
  }

  static bool isEmptyValue(const NRPageValue& value) {
    for (const auto& piece : value)
      if (!piece.text.empty() || !piece.bytes.empty()) return false;
    return true;
  }

  void writeAttribute(const xmlAttr* attribute) {
    if (attribute->ns) {
      unsupported_ = true;
      return;
    }
    std::string line = " ";
    line.append(text(attribute->name));
    const NRPageValue* value = newValue(attribute);
    const bool hasValue = value ? !isEmptyValue(*value) : attribute->children != nullptr;
    if (!hasValue || htmlIsBooleanAttr(attribute->name)) {
      put(line);
      return;
    }
    // The value as libxml2 reads it back for writing: its text escaped, its
    // entity references as written.
    std::string escaped;
    if (value) {
      escapeEntities(marked(*value), true, escaped);
    } else {
      for (const xmlNode* child = attribute->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE) {
          std::string_view content = text(child->content);
          if (content.find(kBytesMark) != std::string_view::npos) {
            unsupported_ = true;
            return;
          }
          escapeEntities(content, true, escaped);
        } else if (child->type == XML_ENTITY_REF_NODE) {
          escaped.append("&").append(text(child->name)).append(";");
        } else {
          unsupported_ = true;
          return;
        }
      }
    }
    if (isURIAttribute(attribute)) {
      std::string uri;
      escapeURI(escaped, uri);
      escaped = std::move(uri);
    }
    line.push_back('=');
    putQuoted(escaped, line);
    putWithBytes(line, value);
  }

  // A node's text: raw inside a script or style element, else escaped.
  void writeText(std::string_view content, const xmlNode* parent, const NRPageValue* value) {
    const bool raw =
        parent && parent->name &&
        (!xmlStrcasecmp(parent->name, BAD_CAST "script") || !xmlStrcasecmp(parent->name, BAD_CAST "style"));
    if (raw && !value) {
      put(content);
      return;
    }
    std::string escaped;
    if (raw) {
      escaped = content;
    } else {
      escapeEntities(content, false, escaped);
    }
    if (value) {
      putWithBytes(escaped, value);
    } else {
      put(escaped);
    }
  }

  void writeElement(const xmlNode* element) {
    if (element->ns || element->nsDef) {
      unsupported_ = true;
      return;
    }
    const htmlElemDesc* info = htmlTagLookup(element->name);
    std::string_view name = text(element->name);
    put("<");
    put(name);
    for (const xmlAttr* a = element->properties; a && ok(); a = a->next) writeAttribute(a);
    const NRPageValue* value = newValue(element);
    const bool hasChildren = value ? !isEmptyValue(*value) : element->children != nullptr;
    if (info && info->empty) {
      put(">");
    } else if (!hasChildren) {
      std::string_view infoName = info ? info->name : "";
      if (info && info->saveEndTag && infoName != "html" && infoName != "body") {
        put(">");
      } else {
        put("></");
        put(name);
        put(">");
      }
    } else {
      put(">");
      if (value) {
        writeText(marked(*value), element, value);
      } else {
        for (const xmlNode* child = element->children; child && ok(); child = child->next) writeNode(child);
      }
      put("</");
      put(name);
      put(">");
    }
  }

  void writeNode(const xmlNode* node) {
    switch (node->type) {
      case XML_ELEMENT_NODE: writeElement(node); break;
      case XML_TEXT_NODE:
        if (!node->content) break;
        if (xmlStrEqual(node->name, BAD_CAST "textnoenc")) {  // text marked as not to be escaped
          put(text(node->content));
        } else {
          writeText(text(node->content), node->parent, nullptr);
        }
        break;
      case XML_CDATA_SECTION_NODE:  // libxml2's node for text kept as it is
        put(text(node->content));
        break;
      case XML_COMMENT_NODE:
        if (node->content) {
          put("<!--");
          put(text(node->content));
          put("-->");
        }
        break;
      case XML_PI_NODE:
        if (node->name) {
          put("<?");
          put(text(node->name));
          if (node->content) {
            put(" ");
            put(text(node->content));
          }
          put(">");
        }
        break;
      case XML_ENTITY_REF_NODE:
        put("&");
        put(text(node->name));
        put(";");
        break;
      case XML_DTD_NODE: break;  // written first, from the document
      default: unsupported_ = true; break;
    }
  }

  const NRPageValues& values_;
  const NRPageSink& sink_;
  const bool ascii_;
  std::string out_;
  bool unsupported_ = false;
  bool sinkFailed_ = false;
};

}  // namespace

NRPageWriteResult writeHTMLPage(xmlDocPtr doc, const NRPageValues& values, const NRPageSink& sink) {
  if (!doc || doc->type != XML_HTML_DOCUMENT_NODE) return NRPageWriteResult::Unsupported;
  // The encoding libxml2 writes in: the document's own, else the one its meta
  // element names, else ASCII with character references.
  bool ascii = false;
  if (doc->encoding) {
    std::string_view encoding = text(doc->encoding);
    if (!platform::equalsIgnoringASCIICase(encoding, "UTF-8") && !platform::equalsIgnoringASCIICase(encoding, "UTF8"))
      return NRPageWriteResult::Unsupported;
    htmlSetMetaEncoding(doc, doc->encoding);
  } else {
    const xmlChar* meta = htmlGetMetaEncoding(doc);
    if (meta) return NRPageWriteResult::Unsupported;
    ascii = true;
  }
  return Writer(values, sink, ascii).write(doc);
}

}  // namespace nr_internal
