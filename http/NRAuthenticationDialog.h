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
// The sheet is a screen of its own: a navigation bar (the host as title, a
// prompt while the device is upright, Cancel and Login) over a grouped table
// of text fields (user name and password, and a domain for NTLM) with the
// realm above and a word on how the password travels below. It is presented
// modally, animated, from an invisible controller in the key window; the
// user name field takes the keyboard. Without a key window the sheet is
// built but not shown (its fields and buttons still answer). On phones it turns with the device and
// keeps its fields above the keyboard.
//
//   auto sheet = NRAuthenticationDialog::currentDialog();
//   sheet->usernameField()->insertText("walker");      // or typed into the window
//   sheet->loginWithCredentialsFromDialog();            // or a tap on "Login"
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/NRAutorotatingViewController.h"
#include "http/NRHTTPRequest.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/TableView.h"
#include "platform/ui/views/TextField.h"

class NRAuthenticationDialog : public NRAutorotatingViewController,
                               public platform::TableViewDataSource,
                               public platform::TableViewDelegate {
  PLATFORM_OBJECT(NRAuthenticationDialog)

 public:
  enum Type : int32_t { kServerLogin = 0, kProxyLogin = 1 };

  /// Seconds the sheet takes to turn with the device.
  static constexpr double kRotationDuration = 0.3;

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

  NRHTTPRequestPtr request() const { return request_; }
  Type type() const { return type_; }
  bool didEnableRotationNotifications() const { return didEnableRotationNotifications_; }

  /// Builds the sheet's bar and table and presents it.
  void show();
  /// The prompt while the device is upright ("Login to this secure proxy
  /// server." or "Login to this secure server."), none otherwise; the bar
  /// takes its height and the table the room below it.
  void showTitle();
  /// The proxy's host for a proxy login, else the host of the request's URL.
  std::string title() const;

  const std::shared_ptr<platform::NavigationBar>& navigationBar() const { return navigationBar_; }
  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }
  /// The controller the sheet is presented from (made on first use).
  const std::shared_ptr<NRAutorotatingViewController>& presentingController();

  /// The text field of a row while its cell is in the table (user name and
  /// password in section 0, domain in section 1), else null.
  std::shared_ptr<platform::TextField> textFieldInRow(long row, long section);
  std::shared_ptr<platform::TextField> usernameField() { return textFieldInRow(0, 0); }
  std::shared_ptr<platform::TextField> passwordField() { return textFieldInRow(1, 0); }
  std::shared_ptr<platform::TextField> domainField() { return textFieldInRow(0, 1); }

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

  /// The keyboard comes (phones): its height becomes the table's bottom inset.
  void keyboardWillShow(const platform::Notification& notification);
  /// The device turned (phones): the prompt, and the sheet turned for the
  /// status bar's orientation (180 degrees upside down, 90 landscape left,
  /// -90 landscape right) over the application's frame.
  void orientationChanged();
  /// The sheet's turn in degrees.
  double rotationDegrees() const { return rotationDegrees_; }

  // --- The table ------------------------------------------------------------

  /// 2 when the login's scheme is NTLM (the domain), else 1.
  long numberOfSectionsInTableView(platform::TableView& tableView) override;
  long tableViewNumberOfRowsInSection(platform::TableView& tableView, long section) override;
  platform::TableViewCellPtr tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                            const platform::IndexPath& indexPath) override;
  /// Section 0: the realm of the login asked for.
  std::optional<std::string> tableViewTitleForHeaderInSection(platform::TableView& tableView, long section) override;
  /// The last section: whether the password travels encrypted.
  std::optional<std::string> tableViewTitleForFooterInSection(platform::TableView& tableView, long section) override;
  std::optional<double> tableViewHeightForHeaderInSection(platform::TableView& tableView, long section) override;
  std::optional<double> tableViewHeightForFooterInSection(platform::TableView& tableView, long section) override;

  void viewDidDisappear(bool animated) override;

 private:
  static void presentNextDialog();
  void sheetDidDisappear();
  long sectionCount() const;
  std::string relevantScheme() const;
  std::optional<std::string> relevantRealm(const NRHTTPRequest& request) const;
  void layoutBarAndTable();

  NRHTTPRequestPtr request_;
  Type type_ = kServerLogin;
  std::shared_ptr<platform::NavigationBar> navigationBar_;
  std::shared_ptr<platform::TableView> tableView_;
  std::shared_ptr<NRAutorotatingViewController> presentingController_;
  double rotationDegrees_ = 0;
  bool didEnableRotationNotifications_ = false;
  bool isPad_ = false;
  platform::ObserverToken keyboardObserver_;
  platform::ObserverToken orientationObserver_;
};
