/*
 * Reads an answer into two lists kept apart. Elements mapped as they arrive wait in streamed_, and
 * results_ takes them only when a subclass's parserFoundObject calls takeList. didFinishLoading
 * then reports results_ or the reader's error, never both.
 */
#include "guide/ORXObjectsDatahandler.h"

#include <utility>

#include "platform/core/Log.h"

ORXObjectsDatahandler::ORXObjectsDatahandler(platform::ClockPtr clock, std::string listMember)
    : ORXDatahandler(std::move(clock)), listMember_(std::move(listMember)) {}

void ORXObjectsDatahandler::parserFoundArray(JsonStreamParser&, platform::Array array) {
  platform::log("Array: %@", array);
}

void ORXObjectsDatahandler::takeList(const platform::Value& list) {
  Objects objects = std::move(streamed_);
  streamed_.clear();
  if (const platform::Array* elements = list.asArray()) {
    objects.reserve(objects.size() + elements->size());
    for (const platform::Value& element : *elements)
      if (auto object = objectForElement(element)) objects.push_back(std::move(object));
  } else {
    // A list that is no array discards the streamed elements too, so results_ ends up empty.
    objects.clear();
  }
  results_ = std::move(objects);
}

void ORXObjectsDatahandler::takeDocument(std::optional<Objects> objects) {
  // Nothing given leaves results_ as didReceiveAnswer emptied it.
  if (objects) results_ = std::move(*objects);
  streamed_.clear();
}

void ORXObjectsDatahandler::notifyConnectionError(const platform::ErrorPtr& error) {
  results_.clear();
  streamed_.clear();
  reportConnectionError(error);
}

void ORXObjectsDatahandler::didCancel() {
  results_.clear();
  streamed_.clear();
}

void ORXObjectsDatahandler::didReceiveAnswer() {
  results_.clear();
  streamed_.clear();
  readJSONAnswer(
      *this, listMember_, [this] { streamed_.clear(); },
      [this](const platform::Value& element) {
        if (auto object = objectForElement(element)) streamed_.push_back(std::move(object));
      });
}

void ORXObjectsDatahandler::didFinishLoading() {
  auto error = finishJSONAnswer();
  streamed_.clear();
  if (error) {
    // parserFoundObject may have filled results_ before the error showed, so they are emptied
    // before the delegate can look at them.
    results_.clear();
    reportParserError(*error);
  } else {
    reportObjects(results_);
  }
}
