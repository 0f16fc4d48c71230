#pragma once
// The about page: a static web page about the application, its version, and
// a bar button that opens a feedback mail to the guide service. Three taps
// on the page offer a switch between the guide service's production and test
// hosts, which holds for the rest of the run.

#include <memory>
#include <string>
#include <string_view>

#include "app/shell/ORXViewController.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/WebView.h"

class ORXMoreViewController : public ORXViewController,
                              public platform::WebViewDelegate,
                              public platform::AlertViewDelegate {
  PLATFORM_OBJECT(ORXMoreViewController)

 public:
  static constexpr std::string_view kStoryboardIdentifier = "ORXMoreViewController";
  static constexpr std::string_view kTrackingName = "About Screen";
  static constexpr char32_t kFeedbackGlyph = 0xE615;
  static constexpr double kTimeout = 10;
  static constexpr std::string_view kFeedbackSubject = "Tilbakemelding på iPhone applikasjon";

  /// The about page's address (the application's configuration).
  static const std::string& aboutPageURL();
  /// The guide service's feedback address (the application's configuration).
  static const std::string& feedbackAddress();
  /// The feedback mail's address: "mailto:", the address, the fixed subject, percent-escaped.
  static std::string feedbackMailURL();
  /// Whether a tapped link with this scheme leaves for the system: exactly "http", "https", "tel" or "mailto".
  static bool opensOutside(std::string_view scheme);

  ORXMoreViewController() = default;
  ~ORXMoreViewController() override;

  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  const std::shared_ptr<platform::Label>& versionLabel() const { return versionLabel_; }
  /// The server choice while it is up.
  const std::shared_ptr<platform::AlertView>& serverAlert() const { return serverAlert_; }

  void loadView() override;
  void viewDidLoad() override;

  void contactYSno();
  void handleTripleTap();

  bool webViewShouldStartLoadWithRequest(platform::WebView& webView, const platform::URLRequest& request,
                                         platform::WebViewNavigationType navigationType) override;
  void scrollViewDidScroll(platform::ScrollView& scrollView) override;
  void alertViewClickedButtonAtIndex(const std::shared_ptr<platform::AlertView>& alertView, long buttonIndex) override;

 private:
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::Label> versionLabel_;
  std::shared_ptr<platform::AlertView> serverAlert_;
  // Lets the three taps count while the web view's own tap (which follows links) takes each of them.
  std::shared_ptr<platform::GestureRecognizerDelegate> tripleTapDelegate_;
};
