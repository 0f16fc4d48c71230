/*
 * Shows one alert for a failed connection and drops further errors until it is dismissed. The
 * state is the flag errorPresented_: show() returns early while it is set and sets it after
 * showing an alert, and the alert's dismiss callback clears it. Callers normally go through
 * showError(), which uses the shared presenter, because the flag belongs to one instance.
 */
#include "guide/OrxError.h"

#include <cassert>

#include "platform/core/Format.h"
#include "platform/net/URLError.h"
#include "platform/runtime/Thread.h"
#include "platform/text/URL.h"

namespace {

// The path of the failing URL in the error's user info, or nothing.
std::optional<std::string> failingURLPath(const platform::Error& error) {
  // The URL key is tried before the string key; the first text that parses as a URL gives the
  // path, and one that does not parse falls through to the next key.
  for (std::string_view key : {platform::Error::kFailingURLKey, platform::Error::kFailingURLStringKey}) {
    if (auto text = error.userInfo()[key].asString()) {
      if (auto url = platform::URL::parse(*text)) return url->path();
    }
  }
  return std::nullopt;
}

}  // namespace

const char* const OrxError::kMessage =
    "Ysportal applikasjonen får ikke kontakt med tjenesten. Vennligst sjekk at du har internettforbindelse.";

platform::ClassInfo& OrxError::staticClassInfo() {
  static platform::ClassInfo info("OrxError", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    c.addKey("errorPresented", &OrxError::errorPresented);
  });
  return info;
}

std::shared_ptr<OrxError> OrxError::instance() {
  static const std::shared_ptr<OrxError> shared = std::make_shared<OrxError>();
  return shared;
}

void OrxError::showError(const platform::ErrorPtr& error) { instance()->show(error); }

void OrxError::show(const platform::ErrorPtr& error) {
  assert(platform::Thread::isMainThread());
  if (errorPresented_) return;
  std::string message = kMessage;
  if (error && error->domain() == platform::kURLErrorDomain) {
    if (auto path = failingURLPath(*error)) message += platform::format("\n\n%@", *path);
  }
  // The alert gets this presenter as its delegate; without the dismiss callback the flag would
  // stay set and later errors would be dropped.
  auto self = std::static_pointer_cast<OrxError>(shared_from_this());
  auto alert = std::make_shared<platform::AlertView>(error ? error->localizedDescription() : std::string(),
                                                     std::move(message), self, "OK");
  alert->show();
  errorPresented_ = true;
}

void OrxError::alertViewDidDismissWithButtonIndex(const std::shared_ptr<platform::AlertView>&, long) {
  errorPresented_ = false;
}
