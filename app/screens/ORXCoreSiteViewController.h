#pragma once
// The object page: the guide service's web page of one object (a trip, a
// cabin or a place), or its saved copy, in a web view. From here the user
// saves the object for use without a network (or deletes it again), shares
// its link, opens its comments and shows it on the map. A tapped link to
// another object's page ("/tur/<slug>-<id>/app", "/hytte/<id>/app") fetches
// that object and opens its page over this one; every other tapped link
// leaves the application.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/screens/ORXSegueTargets.h"
#include "app/shell/ORXViewController.h"
#include "guide/ORXCoreObject.h"
#include "guide/ORXMapDatahandler.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/WebView.h"

class ZeRadedediRodovodoro;

class ORXCoreSiteViewController : public ORXViewController,
                                  public platform::WebViewDelegate,
                                  public platform::AlertViewDelegate,
                                  public platform::GestureRecognizerDelegate,
                                  public ORXMapDatahandlerDelegate,
                                  public ORXPoiTarget {
  PLATFORM_OBJECT(ORXCoreSiteViewController)

 public:
  static constexpr std::string_view kStoryboardIdentifier = "ORXCoreSiteViewController";
  static constexpr std::string_view kTrackingName = "CoreSite Screen";
  static constexpr char32_t kMapGlyph = 0xE619;
  static constexpr char32_t kCommentsGlyph = 0xE614;
  static constexpr char32_t kNotSavedGlyph = 0xE616;
  static constexpr char32_t kDownloadingGlyph = 0xE617;
  static constexpr char32_t kSavedGlyph = 0xE633;
  static constexpr char32_t kShareGlyph = 0xE612;
  static constexpr double kGlyphSize = 20;
  static constexpr double kMenuDragMargin = 32;
  static constexpr double kSpinStep = 0.5;
  static constexpr size_t kCacheMemoryCapacity = 4 * 1024 * 1024;
  static constexpr size_t kCacheDiskCapacity = 512 * 1024;
  static constexpr double kTimeout = 60;

  /// The object id a tapped link names when it leads to another object's
  /// page in the application: "/app" after "/tur/" or "/hytte/" (any case;
  /// "/tur/" wins when both occur), the id the segment between them, or
  /// what follows its last "-". Nothing for a link to open outside: no
  /// "/app" or type segment, "/app" first, or an empty id or one with "/"
  /// or "%".
  static std::optional<std::string> linkedObjectId(std::string_view url);

  ORXCoreSiteViewController();
  ~ORXCoreSiteViewController() override;

  const std::shared_ptr<ORXCoreObject>& poi() const { return poi_; }
  void setPoi(std::shared_ptr<ORXCoreObject> poi) override { poi_ = std::move(poi); }
  /// Set: the page is the saved copy, Documents/<objectId> (only whether it
  /// is set matters). A copy that is missing, empty or not UTF-8 is fetched
  /// from the service instead and saved again; without a network (or when
  /// that fails) the user is told that the saved copy cannot be read.
  const std::optional<std::string>& localFilePath() const { return localFilePath_; }
  void setLocalFilePath(std::optional<std::string> path) { localFilePath_ = std::move(path); }
  bool downloadsIsParent() const { return downloadsIsParent_; }
  void setDownloadsIsParent(bool parent) { downloadsIsParent_ = parent; }
  bool mapIsParent() const { return mapIsParent_; }
  void setMapIsParent(bool parent) { mapIsParent_ = parent; }

  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  const std::shared_ptr<platform::ActivityIndicatorView>& activityIndicatorInView() const { return activityIndicator_; }
  const std::shared_ptr<platform::Button>& segueButton() const { return segueButton_; }
  const std::shared_ptr<platform::Button>& commentsButton() const { return commentsButton_; }
  const std::shared_ptr<platform::Button>& downloadButton() const { return downloadButton_; }
  const std::shared_ptr<platform::Button>& shareButton() const { return shareButton_; }
  const std::shared_ptr<ORXMapDatahandler>& mapDatahandler() const { return mapDatahandler_; }
  bool isObserving() const { return isObserving_; }
  bool isAnimating() const { return isAnimating_; }

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  void prepareForSegue(platform::StoryboardSegue& segue, const platform::Value& sender) override;

  void toggleFavorite();
  void showComments();
  void showMap();
  void share();
  void showConfirmAlert();
  void updateDownloadButton();
  void startObserving();
  void stopObserving();
  void startSpinning();
  void stopSpinning();

  // --- Web view
  bool webViewShouldStartLoadWithRequest(platform::WebView& webView, const platform::URLRequest& request,
                                         platform::WebViewNavigationType navigationType) override;
  void webViewDidStartLoad(platform::WebView& webView) override;
  void webViewDidFinishLoad(platform::WebView& webView) override;
  void webViewDidFailLoadWithError(platform::WebView& webView, const platform::ErrorPtr& error) override;
  void scrollViewDidScroll(platform::ScrollView& scrollView) override;
  // --- Gestures
  /// The page's scrolling (whose recogniser has the page as its delegate)
  /// runs together with any other gesture, the side menu's drag from the
  /// left edge among them.
  bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(platform::GestureRecognizer& recognizer,
                                                                           platform::GestureRecognizer& other) override;
  // --- Alerts
  void alertViewClickedButtonAtIndex(const std::shared_ptr<platform::AlertView>& alertView, long buttonIndex) override;
  // --- The linked object
  void mapHandlerReceivedData(ORXMapDatahandler& handler,
                              const std::vector<std::shared_ptr<ORXCoreObject>>& objects) override;
  void mapHandlerConnectionError(ORXMapDatahandler& handler, const platform::ErrorPtr& error) override;
  void mapHandlerParserError(ORXMapDatahandler& handler, const std::string& error) override;
  void mapHandlerCanceled(ORXMapDatahandler& handler) override;

 private:
  void startActivityIndicators();
  void stopActivityIndicators();
  void setDownloadGlyph(char32_t glyph);

  std::shared_ptr<ORXCoreObject> poi_;
  std::optional<std::string> localFilePath_;
  bool downloadsIsParent_ = false;
  bool mapIsParent_ = false;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::ActivityIndicatorView> activityIndicator_;
  std::shared_ptr<platform::Button> segueButton_;
  std::shared_ptr<platform::Button> commentsButton_;
  std::shared_ptr<platform::Button> downloadButton_;
  std::shared_ptr<platform::Button> shareButton_;
  std::shared_ptr<ZeRadedediRodovodoro> databaseRepository_;
  std::shared_ptr<ORXMapDatahandler> mapDatahandler_;
  std::shared_ptr<platform::AlertView> confirmAlert_;
  platform::ObserverToken downloadedToken_;
  bool isObserving_ = false;
  bool isAnimating_ = false;
  bool savedPageUnreadable_ = false;  // the saved copy could not be read
  char32_t downloadGlyph_ = 0;        // the glyph the download button shows
};
