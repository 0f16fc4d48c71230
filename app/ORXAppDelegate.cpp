#include "app/ORXAppDelegate.h"

#include "analytics/ANL.h"
#include "app/screens/ScreenText.h"
#include "app/shell/ORXNavigationController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "crashclient/Vigil.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "map/KMConfiguration.h"
#include "map/KMMapView.h"
#include "platform/core/Log.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/system/Bundle.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/views/Window.h"

using namespace platform;

namespace {

// The running network activities. The screens and the map's tile
// notifications touch it from the main thread only.
int64_t& activityCount() {
  static int64_t count = 0;
  return count;
}

void showActivityIndicator() {
  Application::sharedApplication()->setNetworkActivityIndicatorVisible(activityCount() > 0);
}

// What the user is told of a store of saved pages that could not be opened:
// what is wrong with its file, and whether a new start can help.
const screens::AlertText& savedPagesAlert(const ZeRadedediRodovodoro::StoreProblem& problem) {
  using Cause = ZeRadedediRodovodoro::StoreProblem::Cause;
  switch (problem.cause) {
    case Cause::Damaged: return screens::kSavedPagesDamagedAndKept;
    case Cause::NotAFile: return screens::kSavedPagesNotAFile;
    case Cause::NotWritable: return screens::kSavedPagesNotWritable;
    case Cause::InUse: return screens::kSavedPagesInUse;
    case Cause::OtherVersion: return screens::kSavedPagesOtherVersion;
    case Cause::Other: break;
  }
  return screens::kSavedPagesUnavailable;
}

}  // namespace

ORXAppDelegate::ORXAppDelegate() : ORXAppDelegate(Options{}) {}

ORXAppDelegate::ORXAppDelegate(Options options) : options_(std::move(options)) {}

ORXAppDelegate::~ORXAppDelegate() = default;

bool ORXAppDelegate::applicationDidFinishLaunching(Application& application, const Dictionary& launchOptions) {
  (void)application, (void)launchOptions;
  if (!options_.home.empty()) {
    Sandbox::setHome(options_.home);
    UserDefaults::resetStandardUserDefaults();
  }
  if (options_.hosts) Constants::setHosts(*options_.hosts);
  if (!options_.caFile.empty()) HTTPReadStream::setDefaultCAFile(options_.caFile);
  if (!options_.sink.empty()) {
    // The crash client reads its endpoints from the bundle's information.
    auto bundle = Bundle::mainBundle();
    for (const char* key : {"VigilURL", "VigilApmURL", "VigilAppLoadURL", "VigilTxnURL"})
      bundle->setObjectForInfoDictionaryKey(Value(options_.sink), key);
  }

  // What the storyboard gives: the window, and its initial scene (shown once
  // the shell is set up, so that its screens find the tracker and the style).
  window_ = options_.window ? options_.window : std::make_shared<Window>();
  window_->setShowsStatusBar(options_.showsStatusBar);
  ViewControllerPtr root = ORXStoryboard::iPhone()->instantiateInitialViewController();

  // 1.
  window_->setBackgroundColor(Color::white());
  // 2.
  databaseRepository_ = ZeRadedediRodovodoro::create();
  // 3. The map view's class is ready before any screen uses it. (Its
  // spherical projection is built in, made at once where first used.)
  (void)KMMapView::staticClassInfo();
  // 4.
  Vigil::enableWithAppID(std::string(kCrashReportingAppID), std::weak_ptr<VigilDelegate>(), {}, true);
  // 5.
  ANL::sharedInstance()->trackerWithTrackingId(kTrackingID);
  if (!options_.sink.empty()) {
    if (auto dispatcher = ANL::sharedInstance()->dispatcher())
      dispatcher->setCollectionBaseURLs(options_.sink, options_.sink);
  }
  // 6.
  ORXNavigationController::style();
  // 7.
  resetNetworkActivityIndicator();
  // 8. Once for the run: every tile request carries it.
  const Value version = Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString");
  const std::string userAgent = format(kUserAgentFormat, version);
  UserDefaults::standardUserDefaults()->setObject(Value(userAgent), kUserAgentKey);
  KMConfiguration::sharedInstance()->setUserAgent(userAgent);

  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  // Once a run: a store that could not be read as it was is kept aside (or
  // left) at start, so the next run opens a sound one and says nothing.
  if (const auto& problem = databaseRepository_->storeProblem())
    screens::showAlert(databaseRepository_->canSave() ? screens::kSavedPagesUnreadable : savedPagesAlert(*problem));
  return true;
}

void ORXAppDelegate::applicationWillTerminate(Application& application) {
  (void)application;
  (void)saveContext();
}

bool ORXAppDelegate::saveContext() {
  ManagedObjectContextPtr context = managedObjectContext();
  if (!context || !context->hasChanges()) return true;
  ErrorPtr error;
  if (context->save(&error)) return true;
  // Nothing the guide keeps lives here; the run goes on.
  log("Unresolved error %@, %@", error, error ? error->userInfo() : Dictionary{});
  return false;
}

std::shared_ptr<ORXAppDelegate> ORXAppDelegate::sharedDelegate() {
  return std::dynamic_pointer_cast<ORXAppDelegate>(Application::sharedApplication()->delegate());
}

const ORXAppDelegate::Options& ORXAppDelegate::configuration() {
  static const auto* defaults = new Options;
  auto delegate = sharedDelegate();
  return delegate ? delegate->options() : *defaults;
}

std::shared_ptr<ZeRadedediRodovodoro> ORXAppDelegate::globalDatabaseRepository() {
  auto delegate = sharedDelegate();
  return delegate ? delegate->databaseRepository() : nullptr;
}

ManagedObjectContextPtr ORXAppDelegate::globalManagedObjectContext() {
  auto delegate = sharedDelegate();
  return delegate ? delegate->managedObjectContext() : nullptr;
}

void ORXAppDelegate::setNetworkActivityIndicatorVisible(bool visible) {
  activityCount() += visible ? 1 : -1;
  showActivityIndicator();
}

void ORXAppDelegate::resetNetworkActivityIndicator() {
  activityCount() = 0;
  showActivityIndicator();
}

int64_t ORXAppDelegate::activityIndicatorCount() { return activityCount(); }

ManagedObjectModelPtr ORXAppDelegate::managedObjectModel() {
  if (modelTried_) return model_;
  modelTried_ = true;
  auto path = Bundle::mainBundle()->pathForResource(kModelName, kModelExtension);
  if (!path) {
    log("No model %@.%@ in the bundle", kModelName, kModelExtension);
    return nullptr;
  }
  ErrorPtr error;
  const Value description = PropertyList::readFile(*path, nullptr, &error);
  if (const Dictionary* d = description.asDictionary()) model_ = ManagedObjectModel::withDescription(*d, &error);
  if (!model_) log("Cannot read the model %@: %@", *path, error);
  return model_;
}

std::shared_ptr<PersistentStoreCoordinator> ORXAppDelegate::persistentStoreCoordinator() {
  if (coordinatorTried_) return coordinator_;
  coordinatorTried_ = true;
  ManagedObjectModelPtr model = managedObjectModel();
  if (!model) return nullptr;
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(model);
  const Dictionary options{{std::string(PersistentStoreCoordinator::kMigratePersistentStoresAutomaticallyOption), true},
                           {std::string(PersistentStoreCoordinator::kInferMappingModelAutomaticallyOption), true}};
  ErrorPtr error;
  const std::string store = applicationDocumentsDirectory() + "/" + std::string(kStoreFileName);
  if (!coordinator->addPersistentStore(store, options, &error)) {
    // The store holds nothing the guide needs: without it there is no
    // context, and the application goes on.
    log("Unresolved error %@, %@", error, error ? error->userInfo() : Dictionary{});
    return nullptr;
  }
  coordinator_ = std::move(coordinator);
  return coordinator_;
}

ManagedObjectContextPtr ORXAppDelegate::managedObjectContext() {
  if (contextTried_) return context_;
  contextTried_ = true;
  if (auto coordinator = persistentStoreCoordinator()) context_ = ManagedObjectContext::create(coordinator);
  return context_;
}

std::string ORXAppDelegate::applicationDocumentsDirectory() { return Sandbox::documentsDirectory(); }
