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
// BM_WebViewSavedPageAlone, a web view added to a window (one for the run, as
// the application's is) loading the same saved file (read and given as text,
// as the page does) and drawing its first frame.
//
// BM_NearbyFilterSortReload: the nearby list holding 5,000 generated objects
// with their distances; each iteration switches the filter word (cabins off,
// then on again), so the data controller filters and sorts its list and the
// table reloads and lays out its rows; against BM_StdFilterAndSort, a loop
// filtering the same vector by the same category rule and std::sort by
// distance.
//
// BM_NearbyScrollFrame: one frame of the nearby list of 1,000 objects
// scrolled on by 37 points (the offset set, then Window::renderFrame), against
// BM_CairoDrawsVisibleRows, which draws the rows visible at that offset
// (the category and disclosure glyphs' pictures, title, subtitle, distance,
// direction, separator) and the bar's picture straight with cairo.
//
// BM_SearchKeystrokeToSuggestions: in the search screen against the local
// services, a key typed ("Gj" + "e", then the "e" taken back) to the
// suggestions shown; against BM_CurlGetAndXmlParse, libcurl fetching the same
// place-name answer over one kept connection and libxml2 parsing it.
//
// BM_MapPanFrame: one frame of the map screen panned (a move of the map,
// then Window::renderFrame) with 500 objects (the markers the screen shows
// of them), the selection's 2,000-point trail and the accuracy circle,
// against BM_CairoMapPanFrame, which paints a base and, taken from the map
// screen in each frame of the same pan, the same marker pictures at the same
// places, the trail when the screen shows it and the circle, straight with
// cairo. As the window keeps the pixels of what it drew unchanged and copies
// them to whole pixels, the peer draws each picture, the trail and the
// circle once before its timing and copies them in each frame. The counters
// "shown" (markers in a frame, on average over the pan) and "trail" say what
// each side drew.
//
// BM_MapRebuildMarkers: the map screen's markers rebuilt from an answer of
// 500 objects, every one of them different from the answer before (every
// marker made anew), against BM_AddPlainLayers, 500 plain picture layers
// added to one layer and taken away again; each round's changes committed.
// BM_MapReuseMarkers/changed_percent:N (no peer): the same with N % of the
// objects changed (10: a short move; 0: the same answer again), what the
// markers kept from the answer before save.

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "analytics/ANL.h"
#include "app/ORXAppDelegate.h"
#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/CommonLocationManager.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFrontPageViewController.h"
#include "app/screens/ORXMenuViewController.h"
#include "app/screens/ORXNearbyViewController.h"
#include "app/screens/ORXSearchViewController.h"
#include "app/screens/ORXTableCell.h"
#include "app/screens/ScreenText.h"
#include "app/shell/ORXNavigationController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "guide/Constants.h"
#include "guide/ORXStedsnavnDatahandler.h"
#include "localservices/Fixtures.h"
#include "localservices/LocalServices.h"
#include "map/KMAnnotation.h"
#include "map/KMMapView.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"
#include "platform/layers/Layer.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "platform/system/UserDefaults.h"
#include "platform/text/Unicode.h"
#include "platform/ui/AlertView.h"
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
// requests go to a port that refuses them. Made before any benchmark runs
// (main), so that no application is launched in the user's own home.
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

// Each frame of the pair makes and frees its windows' and layers' pixel
// stores, some hundreds of KiB each. With the allocator's own thresholds
// whether those come back as fresh pages (a page fault apiece) depends on
// what ran before in the process: after the launched application the heap
// is large and the stores are reused, alone or first the heap is trimmed
// after every frame and the peer ran up to twenty times slower. Fixed
// thresholds make both sides keep their freed pages, whatever the order.
void steadyHeap() {
  static const bool once = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return true;
  }();
  (void)once;
}

// Every pair of this program meets the same heap, whichever ran before it.
[[maybe_unused]] const bool kSteadyHeapAtStart = (steadyHeap(), true);

void BM_SavedObjectPageFirstFrame(benchmark::State& state) {
  steadyHeap();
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
    // Torn down with the clock stopped, as the peer's window is.
    page.reset();
    state.ResumeTiming();
  }
  // Nothing of the application is left to run in the peer's loop.
  delegate->window()->setRootViewController(nullptr);
  Application::sharedApplication()->reset();
}
BENCHMARK(BM_SavedObjectPageFirstFrame)->Unit(benchmark::kMillisecond);

// The peer: the web view alone, the same page read from its file and given as text.
class LoadFlag : public WebViewDelegate {
 public:
  bool done = false;
  void webViewDidFinishLoad(WebView&) override { done = true; }
  void webViewDidFailLoadWithError(WebView&, const ErrorPtr&) override { done = true; }
};

void BM_WebViewSavedPageAlone(benchmark::State& state) {
  // The same screen (size, scale) and media clock as the object page's run,
  // also when this runs first or alone.
  (void)setting();
  steadyHeap();
  // The page from the same file as the object page reads, in each iteration.
  const std::string path = Sandbox::documentsDirectory() + "/9002";
  if (!FileManager::writeFile(path, std::string_view(savedPage()), true)) {
    state.SkipWithError("the saved page cannot be written");
    return;
  }
  auto flag = std::make_shared<LoadFlag>();
  // One window for the run, as the object page's side keeps the
  // application's: each iteration a new web view in it.
  auto window = std::make_shared<Window>();
  window->setBackgroundColor(Color::white());
  window->makeKeyAndVisible();
  (void)window->renderFrame();
  for (auto _ : state) {
    const auto data = FileManager::contentsOfFile(path);
    if (!data) {
      state.SkipWithError("the saved page cannot be read");
      break;
    }
    const std::string page(reinterpret_cast<const char*>(data->bytes()), data->size());
    auto web = std::make_shared<WebView>(Rect(0, 0, kWidth, kHeight));
    web->setDelegate(flag);
    window->addSubview(web);
    flag->done = false;
    web->loadHTMLString(page, std::nullopt);
    RunLoop::main().runUntil([&] { return flag->done; }, kLoadTimeout);
    benchmark::DoNotOptimize(window->renderFrame());
    state.PauseTiming();
    web->removeFromSuperview();
    Transaction::flush();
    web.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WebViewSavedPageAlone)->Unit(benchmark::kMillisecond);

// --- The nearby list

// `count` generated objects as the search hands them over, measured from a point among them.
std::vector<std::shared_ptr<ORXCoreObject>> nearbyObjects(size_t count) {
  const auto fixtures = localservices::Fixtures::generated(count);
  const Location here(61.5, 8.6);
  std::vector<std::shared_ptr<ORXCoreObject>> out;
  out.reserve(count);
  for (const auto& f : fixtures.objects()) {
    auto o = std::make_shared<ORXCoreObject>();
    o->setObjectId(f.id);
    o->setTitle(f.title);
    o->setType(f.typeName());
    o->setCategory(f.category);
    o->setDifficulty(f.difficulty);
    o->setLength(f.length);
    o->setLatitude(f.latitude);
    o->setLongitude(f.longitude);
    o->updateDistanceAndDirectionFromLocation(here);
    out.push_back(std::move(o));
  }
  return out;
}

// The nearby list in the launched application, holding the objects, all shown.
std::shared_ptr<ORXNearbyViewController> nearbyList(const std::shared_ptr<ORXAppDelegate>& delegate,
                                                    const std::vector<std::shared_ptr<ORXCoreObject>>& objects) {
  auto navigation = std::dynamic_pointer_cast<NavigationController>(delegate->window()->rootViewController());
  auto nearby = std::dynamic_pointer_cast<ORXNearbyViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kNearbyScene));
  navigation->pushViewController(nearby, false);
  Transaction::flush();
  auto data = nearby->nearbyDataController();
  data->setPOIsWithPosition(objects);
  data->filterData();
  nearby->tableView()->layoutIfNeeded();
  (void)delegate->window()->renderFrame();
  return nearby;
}

constexpr unsigned long kAllObjects = ORXFilterDialog::kObjectBits;
constexpr unsigned long kNoCabins =
    ORXFilterDialog::kObjectBits & ~static_cast<unsigned long>(ORXFilterDialog::kCabins);

void BM_NearbyFilterSortReload(benchmark::State& state) {
  auto delegate = launch();
  auto nearby = nearbyList(delegate, nearbyObjects(5000));
  auto data = nearby->nearbyDataController();
  bool cabins = true;
  for (auto _ : state) {
    cabins = !cabins;
    data->setFilterFlags(cabins ? kAllObjects : kNoCabins);
    nearby->tableView()->layoutIfNeeded();
    benchmark::DoNotOptimize(data->nearbyFilteredArray().data());
  }
  delegate->window()->setRootViewController(nullptr);
  Application::sharedApplication()->reset();
}
BENCHMARK(BM_NearbyFilterSortReload)->Unit(benchmark::kMillisecond);

void BM_StdFilterAndSort(benchmark::State& state) {
  const auto all = nearbyObjects(5000);
  std::vector<std::shared_ptr<ORXCoreObject>> shown;
  bool cabins = true;
  for (auto _ : state) {
    cabins = !cabins;
    const unsigned long word = cabins ? kAllObjects : kNoCabins;
    shown.clear();
    for (const auto& o : all)
      if (ORXFilterDialog::isCategoryEnabled(o->category().value_or(0), word)) shown.push_back(o);
    std::sort(shown.begin(), shown.end(),
              [](const auto& a, const auto& b) { return a->distance().value_or(0) < b->distance().value_or(0); });
    benchmark::DoNotOptimize(shown.data());
  }
}
BENCHMARK(BM_StdFilterAndSort)->Unit(benchmark::kMillisecond);

constexpr double kScrollStep = 37;

void BM_NearbyScrollFrame(benchmark::State& state) {
  auto delegate = launch();
  auto nearby = nearbyList(delegate, nearbyObjects(1000));
  auto table = nearby->tableView();
  auto window = delegate->window();
  const double end = std::max(0.0, table->contentSize().height - table->bounds().size.height);
  double y = 0;
  for (auto _ : state) {
    y += kScrollStep;
    if (y > end) y = 0;
    table->setContentOffset({0, y});
    benchmark::DoNotOptimize(window->renderFrame());
  }
  window->setRootViewController(nullptr);
  Application::sharedApplication()->reset();
}
BENCHMARK(BM_NearbyScrollFrame)->Unit(benchmark::kMillisecond);

// The peer: the rows visible at the same offsets, drawn straight, and over
// them the 64-point bar (its picture painted): a white page, and per row of 51 points
// what the list's row shows at the same places: the category glyph and the
// disclosure glyph (their pictures painted, as the list keeps them), the
// title in capitals, the subtitle, the distance, the direction and a
// separator.
void BM_CairoDrawsVisibleRows(benchmark::State& state) {
  // The rows the list shows, in its order (filtered as its filter stands,
  // nearest first).
  std::vector<std::shared_ptr<ORXCoreObject>> objects;
  double end = 0;  // where the offset starts again, as in the list
  {
    auto delegate = launch();
    auto nearby = nearbyList(delegate, nearbyObjects(1000));
    objects = nearby->nearbyDataController()->nearbyFilteredArray();
    const auto table = nearby->tableView();
    end = std::max(0.0, table->contentSize().height - table->bounds().size.height);
    delegate->window()->setRootViewController(nullptr);
    Application::sharedApplication()->reset();
  }
  // A picture of a glyph text as a row's label shows it: centred in its height.
  auto glyphPicture = [](const AttributedString& text, Size size) {
    return GraphicsContext::imageWithDrawing(size, false, 1, [&](GraphicsContext& c) {
      TextLayout layout(text, size.width, TextAlignment::Left, LineBreakMode::TruncateTail, 1);
      c.drawText(layout, {0, (size.height - layout.size().height) / 2});
    });
  };
  constexpr Size kGlyphBox{34, 40};
  std::vector<std::string> titles, subtitles, distances, directions, icons;
  std::map<std::string, cairo_surface_t*> iconSurfaces;
  std::vector<ImagePtr> pictures;
  for (const auto& o : objects) {
    titles.push_back(uppercase(o->title().value_or("")));
    subtitles.push_back(o->descriptionText());
    distances.push_back(o->distanceToPoiAsString());
    directions.push_back(o->direction().value_or(""));
    const std::string glyph = ORXTableCell::iconString(*o);
    const double size = ORXTableCell::iconSize(*o);
    const Color color = ORXTableCell::iconColor(*o);
    std::string key = glyph + "/" + std::to_string(size) + "/" + std::to_string(color.red) + "," +
                      std::to_string(color.green) + "," + std::to_string(color.blue) + "," +
                      std::to_string(color.alpha);
    if (!iconSurfaces.count(key)) {
      pictures.push_back(glyphPicture(screens::iconText(glyph, size, color), kGlyphBox));
      iconSurfaces[key] = surfaceOf(pictures.back());
    }
    icons.push_back(std::move(key));
  }
  pictures.push_back(glyphPicture(screens::glyph(0xE626, 20, Constants::COLOR_ANORAKK()), kGlyphBox));
  cairo_surface_t* disclosure = surfaceOf(pictures.back());
  pictures.push_back(GraphicsContext::imageWithDrawing({kWidth, 64}, true, 1, [](GraphicsContext& c) {
    c.setFillColor(Color::withPatternImage(imageNamed("ys2_bgtile")));
    c.fillRect({0, 0, kWidth, 64});
  }));
  cairo_surface_t* bar = surfaceOf(pictures.back());
  const Color anorakk = Constants::COLOR_ANORAKK();
  constexpr double kRow = ORXNearbyViewController::kRowHeight;
  cairo_surface_t* target =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth), static_cast<int>(kHeight));
  double y = 0;
  for (auto _ : state) {
    y += kScrollStep;
    if (y > end) y = 0;
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const auto first = static_cast<size_t>(y / kRow);
    for (size_t i = first; i < objects.size(); ++i) {
      const double top = kRow * static_cast<double>(i) - y;  // the list lies under the bar
      if (top > kHeight) break;
      cairo_set_source_surface(cr, iconSurfaces[icons[i]], 6, top + 5);
      cairo_paint(cr);
      cairo_set_source_surface(cr, disclosure, 280, top + 5);
      cairo_paint(cr);
      cairo_select_font_face(cr, "Menlo", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
      cairo_set_font_size(cr, 13);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_move_to(cr, 46, top + 15);
      cairo_show_text(cr, titles[i].c_str());
      cairo_select_font_face(cr, "Menlo", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 11);
      cairo_move_to(cr, 46, top + 30);
      cairo_show_text(cr, subtitles[i].c_str());
      cairo_move_to(cr, 170, top + 44);
      cairo_show_text(cr, directions[i].c_str());
      cairo_set_source_rgb(cr, anorakk.red, anorakk.green, anorakk.blue);
      cairo_move_to(cr, 46, top + 44);
      cairo_show_text(cr, distances[i].c_str());
      cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
      cairo_rectangle(cr, 15, top + kRow - 1, kWidth - 15, 1);
      cairo_fill(cr);
    }
    cairo_set_source_surface(cr, bar, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_surface_destroy(target);
  cairo_surface_destroy(bar);
  cairo_surface_destroy(disclosure);
  for (auto& [key, surface] : iconSurfaces) cairo_surface_destroy(surface);
}
BENCHMARK(BM_CairoDrawsVisibleRows)->Unit(benchmark::kMillisecond);

// --- The search

// The local services for the search benchmarks, started once.
struct Services {
  localservices::LocalServices services;
  localservices::LocalServices::Hosts hosts = services.start();
};
Services& services() {
  static Services s;
  return s;
}

using PlaceNamesRoute = localservices::LocalServices::Route;

// Page faults so far (pages the process touched for the first time or got back from the system).
double pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

void BM_SearchKeystrokeToSuggestions(benchmark::State& state) {
  (void)setting();  // the home, before the launch
  auto app = Application::sharedApplication();
  app->reset();
  ORXAppDelegate::Options options;
  options.hosts = services().hosts.guide;
  options.sink = services().hosts.sink;
  options.caFile = services().hosts.caFile;
  auto delegate = std::make_shared<ORXAppDelegate>(options);
  app->setDelegate(delegate);
  app->launch();
  auto window = delegate->window();
  auto navigation = std::dynamic_pointer_cast<NavigationController>(window->rootViewController());
  auto search = std::dynamic_pointer_cast<ORXSearchViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kSearchScene));
  navigation->pushViewController(search, false);
  TouchInjector fingers(window, setting().clock);
  fingers.wait(0.1);
  KeyboardInjector keys(window, setting().clock);
  auto shown = [&] {
    return RunLoop::main().runUntil(
        [&] { return !search->results().empty() && ORXAppDelegate::activityIndicatorCount() == 0; }, kLoadTimeout);
  };
  keys.type("Gj", 0);
  if (!shown()) {
    state.SkipWithError("no suggestions for \"Gj\"");
    return;
  }
  bool longer = false;
  const double faultsBefore = pageFaults();
  for (auto _ : state) {
    state.PauseTiming();
    search->setResults({});
    longer = !longer;
    state.ResumeTiming();
    if (longer) {
      keys.type("e", 0);
    } else {
      keys.deleteBackward(1, 0);
    }
    if (!shown()) {
      state.SkipWithError("the suggestions did not come");
      break;
    }
  }
  state.counters["faults"] = benchmark::Counter(pageFaults() - faultsBefore, benchmark::Counter::kAvgIterations);
  window->setRootViewController(nullptr);
  app->reset();
}
BENCHMARK(BM_SearchKeystrokeToSuggestions)->Unit(benchmark::kMillisecond);

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void BM_CurlGetAndXmlParse(benchmark::State& state) {
  // The addresses the screen asks for as "Gj" + "e" is typed and taken back
  // (the address adds the trailing "*" itself), with the service's host and port.
  Constants::setHosts(services().hosts.guide);
  std::string addresses[2];
  for (int i = 0; i < 2; ++i) {
    auto url = Constants::stadnamnUrl(i == 0 ? "Gje" : "Gj", ORXStedsnavnDatahandler::kMaximumCount);
    if (!url) {
      state.SkipWithError("no place-name address");
      return;
    }
    addresses[i] = url->absoluteString();
  }
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_CAINFO, services().hosts.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  bool longer = false;
  for (auto _ : state) {
    longer = !longer;
    curl_easy_setopt(curl, CURLOPT_URL, addresses[longer ? 0 : 1].c_str());
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK || body.empty()) {
      state.SkipWithError("the GET failed");
      break;
    }
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8", XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  curl_easy_cleanup(curl);
  // The same suggestions the screen shows, not an empty answer.
  if (body.find("<ssrId>") == std::string::npos) state.SkipWithError("the answer has no places");
}
BENCHMARK(BM_CurlGetAndXmlParse)->Unit(benchmark::kMillisecond);

// --- The map screen

constexpr int kMapObjects = 500;
constexpr int kTrailPoints = 2000;

// Objects spread over the map's first view around 61.5, 8.5.
ORXMapDatahandler::Objects mapObjects() {
  ORXMapDatahandler::Objects out;
  for (int i = 0; i < kMapObjects; ++i) {
    auto poi = std::make_shared<ORXCoreObject>();
    poi->setObjectId(std::to_string(10000 + i));
    poi->setTitle("Tur " + std::to_string(i));
    poi->setCategory(1 + i % 6);
    poi->setDifficulty(1 + i % 4);
    poi->setLatitude(61.47 + 0.06 * ((i * 37) % 100) / 100.0);
    poi->setLongitude(8.44 + 0.12 * ((i * 61) % 100) / 100.0);
    out.push_back(poi);
  }
  return out;
}

std::shared_ptr<TrailData> longTrail(const std::string& id) {
  ArrayBuilder positions;
  for (int i = 0; i < kTrailPoints; ++i)
    positions.add(Value(Array{Value(8.44 + 0.12 * i / kTrailPoints), Value(61.5 + 0.02 * std::sin(i * 0.01))}));
  auto trail = std::make_shared<TrailData>();
  trail->setObjectId(id);
  trail->setCoordinates(positions.build());
  return trail;
}

std::shared_ptr<ORXLayeredMapViewController> openMap(const std::shared_ptr<ORXAppDelegate>& delegate,
                                                     TouchInjector& fingers) {
  auto nav = std::dynamic_pointer_cast<NavigationController>(delegate->window()->rootViewController());
  if (!nav) return nullptr;
  nav->topViewController()->performSegueWithIdentifier("showMap", Value());
  fingers.wait(0.6);
  return std::dynamic_pointer_cast<ORXLayeredMapViewController>(nav->topViewController());
}

// The map screen as both sides of the pan pair show it: 500 objects, the
// first selected with its trail, and a position with its accuracy circle.
struct MapPanScene {
  std::shared_ptr<ORXAppDelegate> delegate = launch();
  TouchInjector fingers{delegate->window(), setting().clock};
  std::shared_ptr<ORXLayeredMapViewController> map = openMap(delegate, fingers);

  MapPanScene() {
    if (!map) return;
    for (const char* key :
         {"footTripVisible", "skiTripVisible", "bikeTripVisible", "paddleTripVisible", "climbingTripVisible"})
      UserDefaults::standardUserDefaults()->setInteger(1, key);
    const auto objects = mapObjects();
    map->mapHandlerReceivedData(*map->mapDataHandler(), objects);
    map->setSelectedPoi(objects.front());
    map->trailHandlerReceivedTrail(*map->trailDataHandler(), longTrail(*objects.front()->objectId()));
    auto& manager = *map->locationManager();
    manager.locationManagerDidUpdateLocations(*manager.locationManager(),
                                              {Location({61.5, 8.5}, 900, 40, 10, -1, -1, Date())});
    fingers.wait(0.5);
    // The screen's request for the objects of its area fails (the hosts
    // refuse it) and says so in an alert, which stays until pressed, over
    // every window after it too: pressed away, so that the map is uncovered
    // on both sides, whichever side ran first.
    dismissAlerts();
    (void)delegate->window()->renderFrame();
  }
  ~MapPanScene() {
    map.reset();
    delegate->window()->setRootViewController(nullptr);
    Application::sharedApplication()->reset();
  }
  MapPanScene(const MapPanScene&) = delete;
  MapPanScene& operator=(const MapPanScene&) = delete;

  // The pan: 6 points a frame, turning back every 20 frames.
  static constexpr int kPeriod = 40;
  struct Pan {
    double step = 6;
    int moved = 0;
    double next() {
      if (++moved % 20 == 0) step = -step;
      return step;
    }
  };

  void dismissAlerts() {
    while (AlertPresenter::shared().pressButton(0)) fingers.wait(0.1);
  }
  // Whether an alert covers the map.
  static bool alertShows() { return AlertPresenter::shared().visibleAlert() != nullptr; }

  // One period of the pan (continued from where `pan` stands), frame by
  // frame, `afterFrame(k)` after the k-th frame is drawn.
  template <class F>
  void panPeriod(Pan& pan, F&& afterFrame) {
    for (int k = 0; k < kPeriod; ++k) {
      map->mapView()->moveBy(Size{pan.next(), 0});
      (void)delegate->window()->renderFrame();
      afterFrame(static_cast<size_t>(k));
    }
  }

  // The markers the map shows now (the objects', the selection's frame and
  // the position's dot; not the position's circle).
  std::vector<std::shared_ptr<KMAnnotation>> markersShown() const {
    std::vector<std::shared_ptr<KMAnnotation>> shown;
    for (const auto& a : map->mapView()->visibleAnnotations()) {
      const auto info = a->userInfo().as<ORXMapAnnotationInfo>();
      if (info && info->kind() == ORXMapAnnotationInfo::Kind::Marker &&
          a->title() != ORXLayeredMapViewController::kCircleTitle && a->annotationIcon())
        shown.push_back(a);
    }
    return shown;
  }
  bool trailShown() const {
    for (const auto& a : map->mapView()->visibleAnnotations())
      if (a->title() == ORXLayeredMapViewController::kPathTitle) return true;
    return false;
  }
};

void BM_MapPanFrame(benchmark::State& state) {
  MapPanScene scene;
  if (!scene.map) {
    state.SkipWithError("no map screen");
    return;
  }
  auto& map = scene.map;
  // One period before the timing: the window keeps the pixels of what it
  // drew unchanged, as the peer draws its pictures before its timing.
  MapPanScene::Pan pan;
  scene.panPeriod(pan, [](size_t) {});
  for (auto _ : state) {
    map->mapView()->moveBy(Size{pan.next(), 0});
    benchmark::DoNotOptimize(scene.delegate->window()->renderFrame());
  }
  // The objects' markers on the map, and the markers in a frame on average
  // over one more period of the pan (the same places as any other), counted
  // as the peer counts them.
  state.counters["markers"] = static_cast<double>(map->poiAnnotationsOnMap().size());
  double shown = 0;
  scene.panPeriod(pan,
                  [&](size_t) { shown += static_cast<double>(scene.markersShown().size()) / MapPanScene::kPeriod; });
  state.counters["shown"] = shown;
  state.counters["trail"] = scene.trailShown() ? 1 : 0;
  if (shown == 0) state.SkipWithError("the map shows no markers");
  if (MapPanScene::alertShows()) state.SkipWithError("an alert covers the map");
}
BENCHMARK(BM_MapPanFrame)->Unit(benchmark::kMillisecond);

// The peer: a base of 256-point tiles, then what the map screen shows in
// each frame of the same pan, taken from it outside the timing: its markers'
// pictures at their places, the trail (when the screen shows it) and the
// accuracy circle, straight with cairo. As the window keeps the pixels of a
// layer it drew unchanged before (the trail's and the circle's shapes, a
// picture between whole pixels) and copies them to whole pixels while the
// map moves by whole points, the peer draws each of those once, before the
// timing, and copies it in each frame.
void BM_CairoMapPanFrame(benchmark::State& state) {
  // A picture drawn once, copied to whole pixels.
  struct Kept {
    cairo_surface_t* surface = nullptr;
    double left = 0, top = 0;  // at the start of the pan, in the window
  };
  // Drawn by `draw` (in window points) into a bitmap of whole pixels covering `extent`.
  const auto keep = [](Rect extent, const std::function<void(cairo_t*)>& draw) {
    const double left = std::floor(extent.minX()), top = std::floor(extent.minY());
    Kept kept{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(extent.maxX()) - left),
                                         static_cast<int>(std::ceil(extent.maxY()) - top)),
              left, top};
    cairo_t* cr = cairo_create(kept.surface);
    cairo_translate(cr, -left, -top);
    draw(cr);
    cairo_destroy(cr);
    return kept;
  };
  std::vector<std::vector<Kept>> frames(MapPanScene::kPeriod);
  std::vector<Point> shifts(MapPanScene::kPeriod);  // of the map since the start, in each frame
  std::optional<Kept> trail, circle;
  // Each marker picture drawn once for each place between whole pixels it takes.
  std::map<std::tuple<const Image*, double, double>, Kept> pictures;
  {
    MapPanScene scene;
    if (!scene.map) {
      state.SkipWithError("no map screen");
      return;
    }
    auto mapView = scene.map->mapView();
    const auto inWindow = [&](Point p) { return mapView->convertPointToView(p, nullptr); };
    const Coordinate here{61.5, 8.5};
    const Point start = inWindow(mapView->coordinateToPixel(here));
    // As the circle's layer sizes itself: the radius on the ground at its latitude.
    const double radius = 2 * 900 / std::cos(here.latitude * M_PI / 180) / mapView->metersPerPixel();
    circle = keep({start.x - radius - 2, start.y - radius - 2, 2 * radius + 4, 2 * radius + 4}, [&](cairo_t* cr) {
      cairo_arc(cr, start.x, start.y, radius, 0, 2 * M_PI);
      cairo_set_source_rgba(cr, 0.378, 0.552, 0.827, 0.15);
      cairo_fill_preserve(cr);
      cairo_set_source_rgba(cr, 0.378, 0.552, 0.827, 0.7);
      cairo_set_line_width(cr, 2);
      cairo_stroke(cr);
    });
    if (scene.trailShown()) {
      std::vector<Point> points;
      for (const auto& c : longTrail("0")->locations())
        points.push_back(inWindow(mapView->coordinateToPixel(c.coordinate())));
      // With the line's width about each point.
      Rect extent{points.front().x - 2, points.front().y - 2, 4, 4};
      for (const Point& p : points) extent = extent.unionWith({p.x - 2, p.y - 2, 4, 4});
      trail = keep(extent, [&](cairo_t* cr) {
        cairo_move_to(cr, points.front().x, points.front().y);
        for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
      });
    }
    MapPanScene::Pan pan;
    scene.panPeriod(pan, [&](size_t k) {
      const Point now = inWindow(mapView->coordinateToPixel(here));
      shifts[k] = {now.x - start.x, now.y - start.y};
      for (const auto& a : scene.markersShown()) {
        const ImagePtr& icon = a->annotationIcon();
        const Point at = inWindow(a->position());
        // Where it lies at the start of the pan.
        const double x = at.x - a->anchorPoint().x * icon->size().width - shifts[k].x;
        const double y = at.y - a->anchorPoint().y * icon->size().height - shifts[k].y;
        const double phaseX = x - std::floor(x), phaseY = y - std::floor(y);
        auto [picked, isNew] = pictures.try_emplace({icon.get(), phaseX, phaseY});
        if (isNew) {
          cairo_surface_t* source = surfaceOf(icon);
          picked->second = keep({phaseX, phaseY, icon->size().width, icon->size().height}, [&](cairo_t* cr) {
            cairo_set_source_surface(cr, source, phaseX, phaseY);
            cairo_paint(cr);
          });
          cairo_surface_destroy(source);
        }
        frames[k].push_back({picked->second.surface, std::floor(x), std::floor(y)});
      }
    });
  }
  auto tile = GraphicsContext::imageWithDrawing({256, 256}, true, 1, [](GraphicsContext& c) {
    c.setFillColor(Color{0.93f, 0.95f, 0.9f, 1});
    c.fillRect({0, 0, 256, 256});
  });
  cairo_surface_t* base = surfaceOf(tile);
  cairo_surface_t* target =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth), static_cast<int>(kHeight));
  double shown = 0;  // markers in a frame, on average over the pan
  for (const auto& marks : frames) shown += static_cast<double>(marks.size()) / MapPanScene::kPeriod;
  int64_t frame = 0;
  for (auto _ : state) {
    const auto k = static_cast<size_t>(frame++ % MapPanScene::kPeriod);
    const Point shift = shifts[k];
    cairo_t* cr = cairo_create(target);
    const auto copy = [&](const Kept& kept) {
      cairo_set_source_surface(cr, kept.surface, kept.left + shift.x, kept.top + shift.y);
      cairo_paint(cr);
    };
    const double left = std::fmod(shift.x, 256) - 256;
    for (int column = 0; column < 3; ++column)
      for (int row = 0; row < 2; ++row) {
        cairo_set_source_surface(cr, base, left + 256.0 * column, 256.0 * row);
        cairo_paint(cr);
      }
    if (trail) copy(*trail);
    copy(*circle);
    for (const Kept& mark : frames[k]) copy(mark);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  state.counters["shown"] = shown;
  state.counters["trail"] = trail ? 1 : 0;

  if (shown == 0) state.SkipWithError("the map shows no markers");
  cairo_surface_destroy(target);
  cairo_surface_destroy(base);
  if (trail) cairo_surface_destroy(trail->surface);
  cairo_surface_destroy(circle->surface);
  for (auto& [key, kept] : pictures) cairo_surface_destroy(kept.surface);
}
BENCHMARK(BM_CairoMapPanFrame)->Unit(benchmark::kMillisecond);

// The map screen's markers rebuilt from answers in turn of which `changed`
// percent of the objects differ.
void rebuildMarkers(benchmark::State& state, int64_t changed) {
  // Both sides of this pair free many small layers each round: the heap's
  // thresholds fixed, as for the saved page, so neither side's figure follows
  // what ran before it.
  steadyHeap();
  auto delegate = launch();
  TouchInjector fingers(delegate->window(), setting().clock);
  auto map = openMap(delegate, fingers);
  if (!map) {
    state.SkipWithError("no map screen");
    return;
  }
  // Two answers, taken in turn, of which the argument's share (percent) of
  // the objects differ: other objects at the same places.
  const auto objects = mapObjects();
  auto other = mapObjects();
  const auto differing = static_cast<size_t>(changed) * other.size() / 100;
  for (size_t i = 0; i < differing; ++i) other[i]->setObjectId(std::to_string(900000 + i));
  bool second = false;
  for (auto _ : state) {
    map->mapHandlerReceivedData(*map->mapDataHandler(), second ? other : objects);
    second = !second;
    // What the run loop does after the answer: the changes committed.
    Transaction::flush();
    benchmark::DoNotOptimize(map->poiAnnotationsOnMap().size());
  }
  state.counters["markers"] = static_cast<double>(map->poiAnnotationsOnMap().size());
  delegate->window()->setRootViewController(nullptr);
  Application::sharedApplication()->reset();
}

void BM_MapRebuildMarkers(benchmark::State& state) { rebuildMarkers(state, 100); }
BENCHMARK(BM_MapRebuildMarkers)->Unit(benchmark::kMillisecond);

void BM_MapReuseMarkers(benchmark::State& state) { rebuildMarkers(state, state.range(0)); }
BENCHMARK(BM_MapReuseMarkers)->ArgName("changed_percent")->Arg(10)->Arg(0)->Unit(benchmark::kMillisecond);

// The peer: as many picture layers, added to one layer and taken away
// with one call, as the map takes its markers' layers away (one by one,
// first to last, each removal would shift all the layers after it: a cost
// that grows with the square of the count and that the markers' side does
// not have).
void BM_AddPlainLayers(benchmark::State& state) {
  steadyHeap();
  auto parent = std::make_shared<Layer>();
  parent->setBounds({0, 0, kWidth, kHeight});
  const auto image = imageNamed("kart-ikon-1-1");
  std::vector<std::shared_ptr<Layer>> layers;
  for (auto _ : state) {
    parent->removeSublayers(layers);
    layers.clear();
    for (int i = 0; i < kMapObjects; ++i) {
      auto layer = std::make_shared<Layer>();
      layer->setContents(image);
      layer->setBounds({0, 0, 28, 36});
      layer->setPosition({kWidth * ((i * 61) % 100) / 100.0, kHeight * ((i * 37) % 100) / 100.0});
      parent->addSublayer(layer);
      layers.push_back(layer);
    }
    // Committed as the markers' side is: without it each round's layers
    // would wait for layout in a transaction that never ends, a list that
    // grows with every round (and made some repetitions ten times slower).
    Transaction::flush();
    benchmark::DoNotOptimize(parent->sublayers().size());
  }
}
BENCHMARK(BM_AddPlainLayers)->Unit(benchmark::kMillisecond);

// --- Each pair in a process of its own

// Which benchmarks ran before in the same process moves both sides of a
// pair, each by its own amount: the heap the map, list and start-up
// fixtures leave behind (grown, fragmented, caches filled) slows later frames
// by up to half, and the random interleaving puts a different set of them
// before each repetition in every run. So a run without a filter starts
// the program once per pair, filtered to that pair: every pair starts from
// the same fresh process, its two sides still interleaved with each other.
constexpr std::string_view kPairs[] = {
    "BM_MenuDragFrame|BM_CairoComposesMenuFrame",
    "BM_StartUpToFirstFrame|BM_FrontPageFirstFrame",
    "BM_SavedObjectPageFirstFrame|BM_WebViewSavedPageAlone",
    "BM_NearbyFilterSortReload|BM_StdFilterAndSort",
    "BM_NearbyScrollFrame|BM_CairoDrawsVisibleRows",
    "BM_SearchKeystrokeToSuggestions|BM_CurlGetAndXmlParse",
    "BM_MapPanFrame|BM_CairoMapPanFrame",
    "BM_MapRebuildMarkers|BM_AddPlainLayers",
    "BM_MapReuseMarkers",
};

// The program again with the given arguments and the pair's filter; a
// results file named by --benchmark_out gets the pair's number appended, so
// one pair's results do not overwrite another's. Returns the exit status.
int runPairApart(const std::vector<std::string>& arguments, std::string_view pair, size_t number) {
  std::vector<std::string> args;
  for (const auto& a : arguments) {
    if (a.starts_with("--benchmark_out=")) {
      args.push_back(a + "." + std::to_string(number));
    } else {
      args.push_back(a);
    }
  }
  args.push_back("--benchmark_filter=^(" + std::string(pair) + ")(/.*)?$");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return 1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string filter = benchmark::GetBenchmarkFilter();
  const bool listing = std::ranges::any_of(arguments, [](const std::string& a) {
    return a.starts_with("--benchmark_list_tests") && a != "--benchmark_list_tests=false";
  });
  if (!listing && (filter.empty() || filter == "." || filter == "all")) {
    int failed = 0;
    for (size_t i = 0; i < std::size(kPairs); ++i) failed |= runPairApart(arguments, kPairs[i], i);
    return failed;
  }
  (void)setting();  // every benchmark's home
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The launched applications' analytics thread may still be writing its
  // store into the home; it finishes here, so that the home is removed for
  // good at exit.
  ANL::sharedInstance()->reset();
  return 0;
}
