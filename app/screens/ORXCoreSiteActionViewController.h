#pragma once
// The comments page: the guide service's comment page of one object in a web
// view, presented over the object page in a navigation controller of its own
// and closed by its cancel button. The comment page embeds an outside comment
// service; when its sign-in ends on one of that service's completion pages,
// the object's comment page is loaded again, now signed in.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/ANLTrackedViewController.h"
#include "guide/ORXCoreObject.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/WebView.h"

class ORXCoreSiteActionViewController : public ANLTrackedViewController,
                                        public platform::WebViewDelegate,
                                        public platform::ScrollViewDelegate {
  PLATFORM_OBJECT(ORXCoreSiteActionViewController)

 public:
  static constexpr std::string_view kStoryboardIdentifier = "ORXCoreSiteActionViewController";
  static constexpr std::string_view kScreenName = "CoreSiteAction Screen";
  static constexpr std::string_view kTitle = "Kommentarer";
  static constexpr double kTimeout = 60;
  /// The page starts below the status and navigation bars.
  static constexpr double kBarBottom = 64;
  /// The paths of the comment service's sign-in completion pages, each right after its host.
  static constexpr std::array<std::string_view, 4> kCompletionPaths = {
      "/next/login-success", "/_ax/quorvale/complete", "/_ax/twitter/complete", "/_ax/facebook/complete"};
  /// Whether the address is one of the completion pages of the comment
  /// service on `commentHost` (with a port, when it has one).
  static bool isSignInCompletion(std::string_view address, std::string_view commentHost);

  ORXCoreSiteActionViewController() = default;
  ~ORXCoreSiteActionViewController() override;

  const std::shared_ptr<ORXCoreObject>& poi() const { return poi_; }
  void setPoi(std::shared_ptr<ORXCoreObject> poi) { poi_ = std::move(poi); }
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  const std::shared_ptr<platform::BarButtonItem>& cancelButton() const { return cancelButton_; }

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  /// Dismisses the page, animated.
  void closeView();

  void webViewDidStartLoad(platform::WebView& webView) override;
  void webViewDidFinishLoad(platform::WebView& webView) override;
  void webViewDidFailLoadWithError(platform::WebView& webView, const platform::ErrorPtr& error) override;
  void scrollViewDidScroll(platform::ScrollView& scrollView) override;

 private:
  void loadCommentPage(platform::URLRequestCachePolicy policy);

  std::shared_ptr<ORXCoreObject> poi_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::BarButtonItem> cancelButton_;
};
