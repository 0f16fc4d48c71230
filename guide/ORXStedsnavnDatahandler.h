#pragma once
// Asks the national place-name register for the names that begin with a text
// and delivers each hit as a dictionary of the register's fields.
//
// The XML answer is read once loading has finished: every element named
// "stedsnavn" at level 2 (the root is level 1) is a hit, and its level-3
// elements "stedsnavn", "ssrId", "navnetype", "kommunenavn", "fylkesnavn",
// "aust", "nord" and "epsgKode" become its entries, each under the element's
// name with the element's text exactly as read (white space included). A field
// holding a nested element is left out. Names are matched as written, so a
// prefixed element ("ssr:nord") is not read. The request carries no API key.
//
// See ORXDatahandler for the request, cancel and failure rules. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guide/ORXDatahandler.h"
#include "platform/core/Value.h"
#include "platform/formats/XMLParser.h"

class ORXStedsnavnDatahandler;

/// What the place-name client reports, on the main run loop.
class ORXStedsnavnDatahandlerDelegate {
 public:
  virtual ~ORXStedsnavnDatahandlerDelegate() = default;
  /// One dictionary of texts per hit, in the answer's order (possibly none).
  virtual void stedsnavnHandlerReceivedData(ORXStedsnavnDatahandler& handler,
                                            const std::vector<platform::Dictionary>& results) = 0;
  virtual void stedsnavnHandlerConnectionError(ORXStedsnavnDatahandler& handler, const platform::ErrorPtr& error) = 0;
  /// The XML reader's description of why the answer could not be read.
  virtual void stedsnavnHandlerParserError(ORXStedsnavnDatahandler& handler, const std::string& error) = 0;
  /// A running request was cancelled.
  virtual void stedsnavnHandlerCanceled(ORXStedsnavnDatahandler& handler) = 0;
};

class ORXStedsnavnDatahandler final : public ORXDatahandler, public platform::XMLParserDelegate {
 public:
  /// The most names asked for.
  static constexpr int kMaximumCount = 50;

  /// Time-outs run on `clock` (nil: the real clock).
  explicit ORXStedsnavnDatahandler(platform::ClockPtr clock = nullptr);
  /// Cancels a running request (the delegate hears of it).
  ~ORXStedsnavnDatahandler() override;

  /// Names beginning with the text, which the caller has percent-escaped (it
  /// goes into the URL as given).
  void fetchSuggestionsForString(std::string_view text);

  std::shared_ptr<ORXStedsnavnDatahandlerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXStedsnavnDatahandlerDelegate> delegate) { delegate_ = std::move(delegate); }
  /// The hits of the last answer.
  const std::vector<platform::Dictionary>& results() const { return results_; }
  /// Nesting depth of the element being read (root = 1).
  int32_t elementLevel() const { return elementLevel_; }

  void parserDidStartDocument(platform::XMLParser& parser) override;
  void parserDidEndDocument(platform::XMLParser& parser) override;
  void parserDidStartElement(platform::XMLParser& parser, const std::string& elementName,
                             const std::string& namespaceURI, const std::string& qualifiedName,
                             const platform::Dictionary& attributes) override;
  void parserFoundCharacters(platform::XMLParser& parser, std::string_view characters) override;
  void parserDidEndElement(platform::XMLParser& parser, const std::string& elementName, const std::string& namespaceURI,
                           const std::string& qualifiedName) override;
  /// Logged as "XML parse error: <error>".
  void parserParseErrorOccurred(platform::XMLParser& parser, const platform::ErrorPtr& error) override;
  /// Logged as "XML validation error: <error>".
  void parserValidationErrorOccurred(platform::XMLParser& parser, const platform::ErrorPtr& error) override;

 private:
  void notifyCanceled() override;
  void notifyConnectionError(const platform::ErrorPtr& error) override;
  void didFinishLoading() override;
  void didCancel() override;
  void closeHit();

  std::weak_ptr<ORXStedsnavnDatahandlerDelegate> delegate_;
  std::unique_ptr<platform::XMLParser> parser_;  // the last answer's
  std::vector<platform::Dictionary> results_;
  std::optional<platform::DictionaryBuilder> hit_;  // the last hit, while it may still take fields
  platform::KeyTable keys_;                         // the fields' names, kept once for every answer
  std::optional<platform::TextArena> texts_;        // the room of the answer's texts, while it is read
  std::string buffer_;                              // the text of the field being read
  bool readingField_ = false;                       // whether buffer_ takes the characters found
  int32_t elementLevel_ = 0;
};
