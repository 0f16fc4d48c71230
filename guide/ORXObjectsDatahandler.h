#pragma once
// The base of the clients whose answer is a list of guide objects, read and
// mapped element by element while it arrives: ORXMapDatahandler (the
// features of a GeoJSON answer) and ORXSearchDatahandler (the models of a
// search answer). `results` starts empty with every answer and holds only
// what a whole, well-formed answer gave: a failure, a cancel and an answer
// that is not well-formed JSON leave it empty. A client names the list's
// member, maps one element, takes the list of a document it recognises, and
// tells its own delegate. See ORXDatahandler for the request, cancel and
// failure rules. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guide/ORXCoreObject.h"
#include "guide/ORXDatahandler.h"
#include "json/JsonStreamParserAdapter.h"
#include "platform/core/Value.h"

class ORXObjectsDatahandler : public ORXDatahandler, public JsonStreamParserAdapterDelegate {
 public:
  using Objects = std::vector<std::shared_ptr<ORXCoreObject>>;

  /// The objects of the last answer read whole.
  const Objects& results() const { return results_; }

  /// Logs "Array: <the array>"; an array is no answer of these services.
  void parserFoundArray(JsonStreamParser& parser, platform::Array array) override;

 protected:
  /// `listMember`: the top-level member whose elements are read as they arrive.
  ORXObjectsDatahandler(platform::ClockPtr clock, std::string listMember);

  /// The object an element of the list describes; null passes it over.
  virtual std::shared_ptr<ORXCoreObject> objectForElement(const platform::Value& element) const = 0;
  virtual void reportObjects(const Objects& objects) = 0;
  /// The JSON reader's message for an answer that is not well-formed JSON.
  virtual void reportParserError(const std::string& error) = 0;
  virtual void reportConnectionError(const platform::ErrorPtr& error) = 0;

  /// A new request: no results until its answer is read.
  void clearResults() { results_.clear(); }
  /// From parserFoundObject: the elements read while the document arrived,
  /// then those of its own `list` (empty then, unless it came whole), become
  /// `results`; a list that is not an array gives none.
  void takeList(const platform::Value& list);
  /// From parserFoundObject: the document is taken otherwise (`objects`), or
  /// not at all (nothing); the elements read while it arrived are dropped.
  void takeDocument(std::optional<Objects> objects);

 private:
  void notifyConnectionError(const platform::ErrorPtr& error) final;
  void didReceiveAnswer() final;
  void didFinishLoading() final;
  void didCancel() final;

  std::string listMember_;
  Objects results_;
  Objects streamed_;  // the elements of the document being read, mapped as they come
};
