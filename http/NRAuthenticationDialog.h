#pragma once
// The login sheet a request shows when a server or a proxy asks for a login
// and the request may ask the user (proxy logins by default, server logins
// when shouldPresentAuthenticationDialog is set; never for synchronous
// requests). One sheet at a time: requests that ask meanwhile wait in a list
// and get their sheet after the current one is gone. Login applies the user
// name and password (and for NTLM the domain) to the sheet's request and to
// every waiting request that needs the same login, and lets them retry;
// Cancel cancels them all.
//
// The sheet is a model: it keeps the table of fields a screen would draw
// (user name, password, and a domain for NTLM, with their placeholders,
// section headers and footers) and puts an alert with its title, prompt and
// the Cancel and Login buttons on the platform's alert presenter. Whoever
// draws the screen (or a test) types into the fields and presses a button:
//
//   auto sheet = NRAuthenticationDialog::currentDialog();
//   sheet->usernameField()->text = "walker";
//   sheet->passwordField()->text = "secret";
//   platform::AlertPresenter::shared().pressButton(sheet->loginButtonIndex());
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/NRHTTPRequest.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/ui/AlertView.h"

class NRAuthenticationDialog : public platform::AlertViewDelegate,
                               public std::enable_shared_from_this<NRAuthenticationDialog> {
 public:
  enum Type : int32_t { kServerLogin = 0, kProxyLogin = 1 };

  /// One input field of the table.
  struct TextField {
    std::string text;
    std::string placeholder;
    bool secureTextEntry = false;
  };

  /// Shows a sheet for the request, or puts it on the waiting list while one is shown.
  static void presentAuthenticationDialogForRequest(const NRHTTPRequestPtr& request);
  /// Takes the current sheet away (its requests keep waiting for an answer).
  static void dismiss();
  /// The sheet on screen, or null.
  static std::shared_ptr<NRAuthenticationDialog> currentDialog();
  /// The requests waiting for a sheet, in order.
  static std::vector<NRHTTPRequestPtr> waitingRequests();

  NRAuthenticationDialog();
  ~NRAuthenticationDialog() override;
  NRAuthenticationDialog(const NRAuthenticationDialog&) = delete;
  NRAuthenticationDialog& operator=(const NRAuthenticationDialog&) = delete;

  NRHTTPRequestPtr request() const { return request_; }
  Type type() const { return type_; }
  bool didEnableRotationNotifications() const { return didEnableRotationNotifications_; }

  /// Puts the sheet on screen (its alert on the presenter).
  void show();
  /// The prompt follows the device: shown while it is upright.
  void showTitle();
  /// The title: the proxy's host for a proxy login, else the host of the request's URL.
  std::string title() const;
  /// "Login to this secure proxy server." or "Login to this secure server." while the
  /// device is in a portrait orientation; none otherwise.
  std::optional<std::string> prompt() const { return prompt_; }
  /// The alert standing for the sheet: "Cancel" (index 0) and "Login" (index 1).
  std::shared_ptr<platform::AlertView> alertView() const { return alert_; }
  long cancelButtonIndex() const { return 0; }
  long loginButtonIndex() const { return 1; }

  // --- The table ----------------------------------------------------------

  /// 2 when the login's scheme is NTLM (the domain), else 1.
  long numberOfSections() const;
  long numberOfRowsInSection(long section) const;
  /// The field of a row (user and password in section 0, domain in section 1); null outside the table.
  TextField* textFieldInRow(long row, long section);
  TextField* usernameField() { return textFieldInRow(0, 0); }
  TextField* passwordField() { return textFieldInRow(1, 0); }
  TextField* domainField() { return textFieldInRow(0, 1); }
  /// Section 0: the realm of the login asked for.
  std::optional<std::string> titleForHeaderInSection(long section) const;
  /// The last section: whether the password travels encrypted.
  std::optional<std::string> titleForFooterInSection(long section) const;
  double heightForHeaderInSection(long section) const;
  double heightForFooterInSection(long section) const;

  // --- Answers --------------------------------------------------------------

  /// The waiting requests that need the same login as the sheet's (same kind,
  /// host, port, scheme and realm, and for a proxy login the same proxy), then
  /// the sheet's own request.
  std::vector<NRHTTPRequestPtr> requestsRequiringTheseCredentials() const;
  /// The Login button: every such request gets the fields' texts and retries.
  void loginWithCredentialsFromDialog();
  /// The Cancel button: every such request fails with code 3.
  void cancelAuthenticationFromDialog();
  /// Takes this sheet away.
  void dismissDialog();

  /// The device turned (phones): the prompt, and the sheet's rotation for the
  /// status bar's orientation (degrees: 180 upside down, 90 landscape left,
  /// -90 landscape right).
  void orientationChanged();
  double rotationDegrees() const { return rotationDegrees_; }

  // AlertViewDelegate.
  void alertViewClickedButtonAtIndex(const std::shared_ptr<platform::AlertView>& alertView, long buttonIndex) override;
  void alertViewDidDismissWithButtonIndex(const std::shared_ptr<platform::AlertView>& alertView,
                                          long buttonIndex) override;

 private:
  static void presentNextDialog();
  std::string relevantScheme() const;
  std::optional<std::string> relevantRealm(const NRHTTPRequest& request) const;

  NRHTTPRequestPtr request_;
  Type type_ = kServerLogin;
  std::shared_ptr<platform::AlertView> alert_;
  TextField username_{{}, "User", false};
  TextField password_{{}, "Password", true};
  TextField domain_{{}, "Domain", false};
  std::optional<std::string> prompt_;
  double rotationDegrees_ = 0;
  bool didEnableRotationNotifications_ = false;
  bool isPad_ = false;
  platform::ObserverToken orientationObserver_;
};
