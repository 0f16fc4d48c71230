#pragma once
// An event-driven XML reader: it walks a document once and tells its delegate
// about each element start and end, each run of text and the first error.
//
//   XMLParser parser(body);
//   parser.setDelegate(handler);          // a std::shared_ptr<XMLParserDelegate>, held weakly
//   if (!parser.parse()) log("%@", parser.parserError());
//
// The reader never fetches anything: no network access, no external entities
// and no external DTD subset are loaded, whatever the document says. Internal
// entities declared in the document are replaced by their text (within the
// underlying library's expansion limits); references to undeclared or external
// entities are dropped. The document's encoding declaration is honoured; all
// texts reach the delegate as UTF-8.

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

class XMLParser;

/// Every callback is optional.
class XMLParserDelegate {
 public:
  virtual ~XMLParserDelegate() = default;

  virtual void parserDidStartDocument(XMLParser&) {}
  virtual void parserDidEndDocument(XMLParser&) {}
  /// Without namespace processing, `elementName` is the name as written
  /// ("s:Body") and the other two are empty; with it, `elementName` is the
  /// local name, then the namespace URI and the qualified name. Attributes map
  /// names (qualified, as written) to their values.
  virtual void parserDidStartElement(XMLParser&, const std::string& elementName, const std::string& namespaceURI,
                                     const std::string& qualifiedName, const Dictionary& attributes) {
    (void)elementName, (void)namespaceURI, (void)qualifiedName, (void)attributes;
  }
  virtual void parserDidEndElement(XMLParser&, const std::string& elementName, const std::string& namespaceURI,
                                   const std::string& qualifiedName) {
    (void)elementName, (void)namespaceURI, (void)qualifiedName;
  }
  /// A run of text (entities replaced); one text may arrive in several runs.
  virtual void parserFoundCharacters(XMLParser&, std::string_view characters) { (void)characters; }
  /// The content of a CDATA section; by default it is reported as characters.
  virtual void parserFoundCDATA(XMLParser& parser, const Data& block) { parserFoundCharacters(parser, block.view()); }
  /// The first fatal error; parsing stops after it.
  virtual void parserParseErrorOccurred(XMLParser&, const ErrorPtr& error) { (void)error; }
  /// Validation errors (only with validation, which this reader does not do).
  virtual void parserValidationErrorOccurred(XMLParser&, const ErrorPtr& error) { (void)error; }
};

class XMLParser {
 public:
  static constexpr std::string_view kErrorDomain = "NSXMLParserErrorDomain";
  /// Codes are those of the underlying library's errors (5: premature end of
  /// document, 76: mismatched tag, ...), and these two of the reader's own.
  static constexpr long kInternalError = 1;
  static constexpr long kDelegateAbortedParseError = 512;

  explicit XMLParser(Data data);
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  void setDelegate(std::weak_ptr<XMLParserDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<XMLParserDelegate> delegate() const { return delegate_.lock(); }
  /// Off by default.
  void setShouldProcessNamespaces(bool value) { processNamespaces_ = value; }
  bool shouldProcessNamespaces() const { return processNamespaces_; }

  /// Runs through the document (once); false on an error or an abort.
  bool parse();
  /// Stops the parse from inside a callback: no further callbacks, parse()
  /// answers false and parserError() is kDelegateAbortedParseError.
  void abortParsing();
  /// The error that ended the last parse, or null.
  ErrorPtr parserError() const { return error_; }
  /// Position of the event being reported (1-based), or of the error.
  long lineNumber() const;
  long columnNumber() const;

 private:
  struct Context;
  friend struct Context;

  Data data_;
  std::weak_ptr<XMLParserDelegate> delegate_;
  bool processNamespaces_ = false;
  bool parsed_ = false;
  ErrorPtr error_;
  Context* context_ = nullptr;  // while parsing
  long line_ = 0, column_ = 0;
};

}  // namespace platform
