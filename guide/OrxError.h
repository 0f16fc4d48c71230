#pragma once
// The guide's one alert for a failed connection to a service. At most one is
// on screen at a time: failures reported while it shows are dropped, so a
// burst of failing requests gives a single alert. Main thread only.

#include <memory>

#include "platform/core/Error.h"
#include "platform/ui/AlertView.h"

class OrxError : public platform::Object, public platform::AlertViewDelegate {
  PLATFORM_OBJECT(OrxError)

 public:
  /// "Ysportal applikasjonen får ikke kontakt med tjenesten. Vennligst sjekk
  /// at du har internettforbindelse."
  static const char* const kMessage;

  /// The shared presenter, made on first use.
  static std::shared_ptr<OrxError> instance();
  /// show() of the shared presenter.
  static void showError(const platform::ErrorPtr& error);

  /// Shows the alert for the error unless one is on screen: the error's
  /// description as title, the message, for URL-loading errors the failing
  /// URL's path below it, and one button "OK".
  void show(const platform::ErrorPtr& error);
  /// An alert of this presenter is on screen.
  bool errorPresented() const { return errorPresented_; }

  void alertViewDidDismissWithButtonIndex(const std::shared_ptr<platform::AlertView>& alertView,
                                          long buttonIndex) override;

 private:
  bool errorPresented_ = false;
};
