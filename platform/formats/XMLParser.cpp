#include "platform/formats/XMLParser.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/core/Format.h"
#include "platform/runtime/Thread.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

std::string str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

// The name as written into `out` (its room kept from name to name).
const std::string& qualified(std::string& out, const xmlChar* prefix, const xmlChar* localname) {
  out.clear();
  if (prefix) out.append(reinterpret_cast<const char*>(prefix)).push_back(':');
  if (localname) out.append(reinterpret_cast<const char*>(localname));
  return out;
}

const std::string& noText() {
  static const std::string empty;
  return empty;
}

// The main thread reads one short document after another (answers from
// services): making a parser context and freeing it again cost about as
// much as reading such a document, so one context is kept for that thread
// between documents, reset to its first state each time. It is kept only
// after a document read to its end, and only while the names it has
// interned stay few. Other threads, and a document read from inside a
// delegate's call, make their own.
constexpr size_t kKeptContextMostNames = 4096;
xmlParserCtxtPtr gKeptContext = nullptr;  // the main thread's, when idle

// A context for a document in memory: the kept one when there is one.
xmlParserCtxtPtr contextFor(const char* bytes, int size) {
  if (!Thread::isMainThread() || !gKeptContext) return xmlCreateMemoryParserCtxt(bytes, size);
  xmlParserCtxtPtr ctxt = std::exchange(gKeptContext, nullptr);
  xmlParserInputBufferPtr buffer = xmlParserInputBufferCreateMem(bytes, size, XML_CHAR_ENCODING_NONE);
  xmlParserInputPtr input = buffer ? xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE) : nullptr;
  if (!input) {
    if (buffer) xmlFreeParserInputBuffer(buffer);
    xmlFreeParserCtxt(ctxt);
    return xmlCreateMemoryParserCtxt(bytes, size);
  }
  inputPush(ctxt, input);
  return ctxt;
}

// Done with a context: kept for the next document when it may be, freed
// otherwise.
void release(xmlParserCtxtPtr ctxt, bool readWhole) {
  if (readWhole && Thread::isMainThread() && !gKeptContext && ctxt->dict &&
      xmlDictSize(ctxt->dict) <= static_cast<int>(kKeptContextMostNames)) {
    xmlCtxtReset(ctxt);
    gKeptContext = ctxt;
    return;
  }
  xmlFreeParserCtxt(ctxt);
}

}  // namespace

struct XMLParser::Context {
  XMLParser* parser;
  std::shared_ptr<XMLParserDelegate> delegate;
  xmlParserCtxtPtr ctxt = nullptr;
  bool aborted = false;
  bool failed = false;
  // The names handed to the delegate, made anew for each element in the same room.
  std::string qname{}, localname{}, uri{};
  // The reader's own (interned) name texts they were made from: an end
  // event names the element its start named, so they are not made again.
  const xmlChar* namedLocal = nullptr;
  const xmlChar* namedPrefix = nullptr;
  const xmlChar* namedURI = nullptr;

  static Context* of(void* ctx) { return static_cast<Context*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

  // Whether callbacks may still run.
  bool live() const { return !aborted && !failed; }

  void position() {
    if (ctxt && ctxt->input) {
      parser->line_ = ctxt->input->line;
      parser->column_ = ctxt->input->col;
    }
  }

  // Runs a delegate callback; nothing it throws escapes into the C library.
  template <class F>
  void call(F&& f) {
    if (!live() || !delegate) return;
    position();
    try {
      f(*delegate);
    } catch (...) {
      fail(Error::make(std::string(kErrorDomain), kInternalError, "The XML parser's delegate threw an exception"),
           false);
    }
  }

  void fail(ErrorPtr error, bool notify) {
    if (failed || aborted) return;
    failed = true;
    parser->error_ = std::move(error);
    if (notify && delegate) {
      try {
        delegate->parserParseErrorOccurred(*parser, parser->error_);
      } catch (...) {
      }
    }
    xmlStopParser(ctxt);
  }

  // Decodes character and entity references left in an attribute value.
  std::string attributeValue(const xmlChar* begin, const xmlChar* end) {
    int length = static_cast<int>(end - begin);
    if (!std::memchr(begin, '&', static_cast<size_t>(length)))
      return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(length));
    xmlChar* decoded = xmlStringLenDecodeEntities(ctxt, begin, length, XML_SUBSTITUTE_REF, 0, 0, 0);
    std::string out = str(decoded);
    xmlFree(decoded);
    return out;
  }

  // The element's names as the delegate is given them: without namespace
  // processing only the name as written, with it the local name, the URI
  // and the name as written.
  void names(const xmlChar* local, const xmlChar* prefix, const xmlChar* namespaceURI) {
    if (local && local == namedLocal && prefix == namedPrefix && namespaceURI == namedURI) return;
    namedLocal = local;
    namedPrefix = prefix;
    namedURI = namespaceURI;
    qualified(qname, prefix, local);
    if (!parser->processNamespaces_) return;
    localname.assign(local ? reinterpret_cast<const char*>(local) : "");
    uri.assign(namespaceURI ? reinterpret_cast<const char*>(namespaceURI) : "");
  }
  const std::string& elementName() const { return parser->processNamespaces_ ? localname : qname; }
  const std::string& namespaceURI() const { return parser->processNamespaces_ ? uri : noText(); }
  const std::string& qualifiedName() const { return parser->processNamespaces_ ? qname : noText(); }

  // --- libxml2 callbacks --------------------------------------------------

  static void startDocument(void* ctx) {
    xmlSAX2StartDocument(ctx);  // keeps the entity declarations of the document
    Context* c = of(ctx);
    // The document was handed over whole: with no encoding to convert (the
    // declaration has been read by now), the input holds every byte already
    // and has nothing more to read, so its end is not asked again and again.
    if (xmlParserInputPtr in = c->ctxt->input; in && in->buf && !in->buf->encoder) in->buf->readcallback = nullptr;
    c->call([&](XMLParserDelegate& d) { d.parserDidStartDocument(*c->parser); });
  }

  static void endDocument(void* ctx) {
    Context* c = of(ctx);
    c->call([&](XMLParserDelegate& d) { d.parserDidEndDocument(*c->parser); });
  }

  static void startElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                           int /*nb_namespaces*/, const xmlChar** /*namespaces*/, int nb_attributes,
                           int /*nb_defaulted*/, const xmlChar** attributes) {
    Context* c = of(ctx);
    if (!c->live() || !c->delegate) return;
    // Most elements have no attributes: no builder for them.
    Dictionary dict;
    if (nb_attributes > 0) {
      DictionaryBuilder attrs;
      for (int i = 0; i < nb_attributes; ++i) {
        const xmlChar** a = attributes + static_cast<ptrdiff_t>(5) * i;
        std::string name;
        attrs.set(qualified(name, a[1], a[0]), Value(c->attributeValue(a[3], a[4])));
      }
      dict = attrs.build();
    }
    c->names(localname, prefix, URI);
    c->call([&](XMLParserDelegate& d) {
      d.parserDidStartElement(*c->parser, c->elementName(), c->namespaceURI(), c->qualifiedName(), dict);
    });
  }

  static void endElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI) {
    Context* c = of(ctx);
    if (!c->live() || !c->delegate) return;
    c->names(localname, prefix, URI);
    c->call([&](XMLParserDelegate& d) {
      d.parserDidEndElement(*c->parser, c->elementName(), c->namespaceURI(), c->qualifiedName());
    });
  }

  static void characters(void* ctx, const xmlChar* ch, int len) {
    Context* c = of(ctx);
    c->call([&](XMLParserDelegate& d) {
      d.parserFoundCharacters(*c->parser,
                              std::string_view(reinterpret_cast<const char*>(ch), static_cast<size_t>(len)));
    });
  }

  static void cdata(void* ctx, const xmlChar* value, int len) {
    Context* c = of(ctx);
    c->call([&](XMLParserDelegate& d) { d.parserFoundCDATA(*c->parser, Data(value, static_cast<size_t>(len))); });
  }

  // External entities and DTDs are never loaded.
  static xmlParserInputPtr resolveEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
  static void externalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

  static void structuredError(void* ctx, xmlErrorPtr error) {
    if (!error || error->level != XML_ERR_FATAL) return;  // warnings and recoverable errors
    Context* c = of(ctx);
    c->position();
    std::string message = error->message ? std::string(trimmingWhitespaceAndNewlines(error->message)) : "XML error";
    c->fail(Error::make(std::string(kErrorDomain), error->code,
                        Dictionary{{std::string(Error::kLocalizedDescriptionKey),
                                    Value(format("%@ (line %d, column %d)", message, error->line, error->int2))},
                                   {"NSXMLParserErrorLineNumber", Value(error->line)},
                                   {"NSXMLParserErrorColumnNumber", Value(error->int2)},
                                   {"NSXMLParserErrorMessage", Value(message)}}),
            true);
  }
};

XMLParser::XMLParser(Data data) : data_(std::move(data)) {}

XMLParser::~XMLParser() = default;

long XMLParser::lineNumber() const { return line_; }
long XMLParser::columnNumber() const { return column_; }

void XMLParser::abortParsing() {
  if (!context_ || context_->aborted || context_->failed) return;
  context_->aborted = true;
  error_ = Error::make(std::string(kErrorDomain), kDelegateAbortedParseError, "The delegate aborted the parse");
  xmlStopParser(context_->ctxt);
}

bool XMLParser::parse() {
  if (parsed_ || context_) {
    // A parser reads its document once.
    return false;
  }
  parsed_ = true;
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });

  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startDocument = Context::startDocument;
  sax.endDocument = Context::endDocument;
  sax.startElementNs = Context::startElement;
  sax.endElementNs = Context::endElement;
  sax.characters = Context::characters;
  sax.ignorableWhitespace = Context::characters;
  sax.cdataBlock = Context::cdata;
  sax.serror = Context::structuredError;
  // Internal DTD subset: entity declarations are recorded so internal
  // entities can be replaced; nothing external is ever read.
  sax.internalSubset = xmlSAX2InternalSubset;
  sax.entityDecl = xmlSAX2EntityDecl;
  sax.getEntity = xmlSAX2GetEntity;
  sax.getParameterEntity = xmlSAX2GetParameterEntity;
  sax.resolveEntity = Context::resolveEntity;
  sax.externalSubset = Context::externalSubset;

  if (data_.size() > static_cast<size_t>(INT_MAX)) {
    error_ = Error::make(std::string(kErrorDomain), kInternalError, "The XML document is too large");
    return false;
  }
  Context context{this, delegate_.lock()};
  if (data_.empty()) {
    context.fail(Error::make(std::string(kErrorDomain), XML_ERR_DOCUMENT_EMPTY, "Document is empty"), true);
    return false;
  }
  xmlParserCtxtPtr ctxt = contextFor(reinterpret_cast<const char*>(data_.bytes()), static_cast<int>(data_.size()));
  if (!ctxt) {
    error_ = Error::make(std::string(kErrorDomain), kInternalError, "The XML parser could not be created");
    return false;
  }
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOWARNING);
  xmlSAXHandlerPtr defaultSax = ctxt->sax;
  ctxt->sax = &sax;
  ctxt->userData = ctxt;
  ctxt->_private = &context;
  context.ctxt = ctxt;
  context_ = &context;
  xmlParseDocument(ctxt);
  if (!context.failed && !context.aborted && !ctxt->wellFormed) {
    const xmlError* last = xmlCtxtGetLastError(ctxt);
    context.fail(Error::make(std::string(kErrorDomain), last && last->code ? last->code : kInternalError,
                             last && last->message ? std::string(trimmingWhitespaceAndNewlines(last->message))
                                                   : "The XML document is not well-formed"),
                 true);
  }
  bool ok = !context.failed && !context.aborted;
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  ctxt->sax = defaultSax;  // the context frees its own handler
  release(ctxt, ok);
  context_ = nullptr;
  if (ok) error_.reset();
  return ok;
}

}  // namespace platform
