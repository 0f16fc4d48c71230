// The application shell's frames and start-up.
//
// BM_MenuDragFrame: one frame of the side menu dragged over the front page
// (a finger move, then Window::renderFrame) against its peer
// BM_CairoComposesMenuFrame, which paints the same three surfaces (the page,
// the panel, the bar) at the same places straight with cairo.
//
// BM_StartUpToFirstFrame: the application's launch (the start-up sequence
// with the offline store, crash reporting, analytics and the style) to the
// first frame of the front page, against BM_FrontPageFirstFrame, which builds
// and renders the same tree (navigation controller and front page) without
// the start-up sequence.
//
// BM_SavedObjectPageFirstFrame: the object page opened on a saved page (as
// the saved list opens it) to its first frame with the page shown, against
// BM_WebViewSavedPageAlone, a web view in a window loading the same text and
// drawing its first frame.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <memory>
#include <string>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFrontPageViewController.h"
#include "app/screens/ORXMenuViewController.h"
#include "app/shell/ORXNavigationController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/TouchInjector.h"
#include "platform/ui/views/WebView.h"
#include "platform/ui/views/Window.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

constexpr double kWidth = 320;
constexpr double kHeight = 480;

// A home, the bundle, the screen and a virtual clock, for the whole run;
// requests go to a port that refuses them.
struct Setting {
  testsupport::TempDir home;
  testsupport::RefusingPort nowhere;
  std::shared_ptr<VirtualClock> clock = VirtualClock::create(Date(1783684800));  // summer
  Setting() {
    Sandbox::setHome(home.path().string());
    UserDefaults::resetStandardUserDefaults();
    Bundle::setMainBundlePath(YS_APP_BUNDLE_DIR);
    setMediaClock(clock);
    Screen::mainScreen().setBounds({0, 0, kWidth, kHeight});
    Screen::mainScreen().setScale(1);
  }
  ORXAppDelegate::Options options() const {
    const std::string host = "127.0.0.1:" + std::to_string(nowhere.port());
    ORXAppDelegate::Options o;
    o.hosts = Constants::Hosts{host, host, host, host, host, host};
    o.sink = "https://" + host;
    return o;
  }
};

Setting& setting() {
  static Setting s;
  return s;
}

std::shared_ptr<ORXAppDelegate> launch() {
  auto app = Application::sharedApplication();
  app->reset();
  auto delegate = std::make_shared<ORXAppDelegate>(setting().options());
  app->setDelegate(delegate);
  app->launch();
  return delegate;
}

void BM_MenuDragFrame(benchmark::State& state) {
  auto delegate = launch();
  auto window = delegate->window();
  TouchInjector fingers(window, setting().clock);
  fingers.wait(0.1);
  (void)window->renderFrame();
  fingers.down(1, {10, 300});
  fingers.move(1, {120, 300});
  double x = 120;
  double step = 7;
  for (auto _ : state) {
    x += step;
    if (x > 300 || x < 80) step = -step;
    fingers.move(1, {x, 300});
    benchmark::DoNotOptimize(window->renderFrame());
  }
  fingers.up(1);
  fingers.wait(0.5);
  window->setRootViewController(nullptr);
  Application::sharedApplication()->reset();
}
BENCHMARK(BM_MenuDragFrame)->Unit(benchmark::kMillisecond);

cairo_surface_t* surfaceOf(const ImagePtr& image) {
  return cairo_image_surface_create_for_data(const_cast<uint8_t*>(image->pixels()), CAIRO_FORMAT_ARGB32,
                                             image->pixelWidth(), image->pixelHeight(),
                                             static_cast<int>(image->bytesPerRow()));
}

// The peer: the same three pictures, each painted at its place of the frame.
void BM_CairoComposesMenuFrame(benchmark::State& state) {
  (void)setting();  // the bundle, also when this runs first
  auto page = imageNamed("sommer.png");
  auto panel =
      GraphicsContext::imageWithDrawing({ORXMenuViewController::kPanelWidth, kHeight}, true, 1, [](GraphicsContext& c) {
        c.setFillColor(Color::withPatternImage(imageNamed("ys2_bgtile")));
        c.fillRect({0, 0, ORXMenuViewController::kPanelWidth, kHeight});
      });
  auto bar = GraphicsContext::imageWithDrawing({kWidth, 64}, true, 1, [](GraphicsContext& c) {
    c.setFillColor(Color::withPatternImage(imageNamed("ys2_bgtile")));
    c.fillRect({0, 0, kWidth, 64});
  });
  cairo_surface_t* surfaces[] = {surfaceOf(page), surfaceOf(panel), surfaceOf(bar)};
  cairo_surface_t* target =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth), static_cast<int>(kHeight));
  double x = 120;
  double step = 7;
  for (auto _ : state) {
    x += step;
    if (x > 300 || x < 80) step = -step;
    const double host = x - 74;  // where the drag puts the page: past the dead zone
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, surfaces[0], host, 0);
    cairo_paint(cr);
    cairo_set_source_surface(cr, surfaces[1], host - ORXMenuViewController::kPanelWidth, 0);
    cairo_paint(cr);
    cairo_set_source_surface(cr, surfaces[2], host, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_surface_destroy(target);
  for (auto* s : surfaces) cairo_surface_destroy(s);
}
BENCHMARK(BM_CairoComposesMenuFrame)->Unit(benchmark::kMillisecond);

void BM_StartUpToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto delegate = launch();
    benchmark::DoNotOptimize(delegate->window()->renderFrame());
    state.PauseTiming();
    delegate->window()->setRootViewController(nullptr);
    Application::sharedApplication()->reset();
    delegate.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUpToFirstFrame)->Unit(benchmark::kMillisecond);

// The peer: the same tree, made and drawn without the start-up sequence.
void BM_FrontPageFirstFrame(benchmark::State& state) {
  (void)ORXStoryboard::iPhone();
  ORXNavigationController::style();
  for (auto _ : state) {
    auto window = std::make_shared<Window>();
    window->setShowsStatusBar(true);
    window->setBackgroundColor(Color::white());
    window->setRootViewController(ORXStoryboard::iPhone()->instantiateInitialViewController());
    window->makeKeyAndVisible();
    benchmark::DoNotOptimize(window->renderFrame());
    state.PauseTiming();
    window->setRootViewController(nullptr);
    window.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FrontPageFirstFrame)->Unit(benchmark::kMillisecond);

// A saved page as the offline store writes it: text, a list and a picture as a data: address.
std::string savedPage() {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Breimyr</title></head><body>"
      "<h1>Sykkeltur til Breimyr</h1><p>Et oppdiktet turmål for prøving av appen.</p>"
      "<p><img width=\"160\" height=\"90\" src=\"data:image/png;base64,"
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\">"
      "</p><ul>";
  for (int i = 0; i < 20; ++i)
    page += "<li><a href=\"/tur/tur-" + std::to_string(i) + "/app/\">Tur " + std::to_string(i) + "</a></li>";
  return page + "</ul></body></html>";
}

constexpr std::chrono::seconds kLoadTimeout(10);

void BM_SavedObjectPageFirstFrame(benchmark::State& state) {
  auto delegate = launch();
  const std::string id = "9001";
  if (!FileManager::writeFile(Sandbox::documentsDirectory() + "/" + id, std::string_view(savedPage()), true)) {
    state.SkipWithError("the saved page cannot be written");
    return;
  }
  auto navigation = std::dynamic_pointer_cast<NavigationController>(delegate->window()->rootViewController());
  auto poi = std::make_shared<ORXCoreObject>();
  poi->setObjectId(id);
  poi->setTitle("Sykkeltur til Breimyr");
  poi->setCategory(3);
  for (auto _ : state) {
    auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kCoreSiteScene));
    page->setPoi(poi);
    page->setLocalFilePath(Sandbox::documentsDirectory() + "/" + id);
    page->setDownloadsIsParent(true);
    navigation->pushViewController(page, false);
    RunLoop::main().runUntil([&] { return !page->webView()->isHidden(); }, kLoadTimeout);
    benchmark::DoNotOptimize(delegate->window()->renderFrame());
    state.PauseTiming();
    navigation->popViewControllerAnimated(false);
    Transaction::flush();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SavedObjectPageFirstFrame)->Unit(benchmark::kMillisecond);

// The peer: the web view alone, the same page given as text.
class LoadFlag : public WebViewDelegate {
 public:
  bool done = false;
  void webViewDidFinishLoad(WebView&) override { done = true; }
  void webViewDidFailLoadWithError(WebView&, const ErrorPtr&) override { done = true; }
};

void BM_WebViewSavedPageAlone(benchmark::State& state) {
  const std::string page = savedPage();
  auto flag = std::make_shared<LoadFlag>();
  for (auto _ : state) {
    auto window = std::make_shared<Window>();
    window->setBackgroundColor(Color::white());
    auto web = std::make_shared<WebView>(Rect(0, 0, kWidth, kHeight));
    web->setDelegate(flag);
    window->addSubview(web);
    window->makeKeyAndVisible();
    flag->done = false;
    web->loadHTMLString(page, std::nullopt);
    RunLoop::main().runUntil([&] { return flag->done; }, kLoadTimeout);
    benchmark::DoNotOptimize(window->renderFrame());
    state.PauseTiming();
    window.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WebViewSavedPageAlone)->Unit(benchmark::kMillisecond);

}  // namespace
