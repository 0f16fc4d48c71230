#include "map/KMProjection.h"

#include <dlfcn.h>
#include <proj.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "map/internal/ProjectionLibrary.h"
#include "map/internal/Wrapping.h"
#include "platform/core/Log.h"

struct KMProjection::Passkey {};

namespace {

using map_detail::kDegreesToRadians;
using map_detail::kPoleTolerance;
using map_detail::kRadiansToDegrees;

const KMMercatorPoint kUnprojectable{HUGE_VAL, HUGE_VAL};

// The entry points used, resolved from the shared object; nothing here calls
// the library directly, so the program does not load it at its start.
struct Library {
  decltype(&proj_context_create) contextCreate = nullptr;
  decltype(&proj_context_destroy) contextDestroy = nullptr;
  decltype(&proj_log_level) logLevel = nullptr;
  decltype(&proj_create) create = nullptr;
  decltype(&proj_is_crs) isCRS = nullptr;
  decltype(&proj_pj_info) info = nullptr;
  decltype(&proj_clone) clone = nullptr;
  decltype(&proj_trans) trans = nullptr;
  decltype(&proj_destroy) destroy = nullptr;
};

template <class Function>
bool resolve(void* handle, const char* name, Function& function, std::string* why) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  if (!function && why) *why = std::string("it has no ") + name;
  return function != nullptr;
}

bool load(const char* file, Library& library, std::string* why) {
  // Local: its symbols serve only the pointers resolved here.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (why) {
      const char* error = ::dlerror();
      *why = error ? error : "it cannot be opened";
    }
    return false;
  }
  const bool complete =
      resolve(handle, "proj_context_create", library.contextCreate, why) &&
      resolve(handle, "proj_context_destroy", library.contextDestroy, why) &&
      resolve(handle, "proj_log_level", library.logLevel, why) && resolve(handle, "proj_create", library.create, why) &&
      resolve(handle, "proj_is_crs", library.isCRS, why) && resolve(handle, "proj_pj_info", library.info, why) &&
      resolve(handle, "proj_clone", library.clone, why) && resolve(handle, "proj_trans", library.trans, why) &&
      resolve(handle, "proj_destroy", library.destroy, why);
  if (!complete) {
    library = Library{};
    ::dlclose(handle);
  }
  return complete;
}

// The installed library, loaded on first use; null (and one line logged)
// when it cannot be. Loaded once and never unloaded: projections and
// threads' copies may outlive any owner.
//
// Mind that it registers a fork handler which waits for a lock that a thread
// inside the library holds: a process that forks while another thread makes
// a projection can hang in the child. The built-in sphere never loads it.
std::atomic<const char*> gLibraryFile{YS_PROJECTION_LIBRARY};

const Library* library() {
  static const Library* loaded = [] {
    auto* made = new Library;  // never destroyed, as the object it points into
    const char* file = gLibraryFile.load();
    std::string why;
    if (load(file, *made, &why)) return static_cast<const Library*>(made);
    delete made;
    platform::log(
        "KMProjection: the projection library '%@' cannot be loaded (%@); only the spherical Mercator "
        "projection is available",
        file, why);
    return static_cast<const Library*>(nullptr);
  }();
  return loaded;
}

PJ_COORD pjCoordinate(double x, double y) {
  PJ_COORD c{};
  c.v[0] = x;
  c.v[1] = y;
  return c;
}

// Which projections exist, so that a thread can drop its copies of the ones
// that are gone. Ids are never reused.
struct Registry {
  std::mutex mutex;
  std::unordered_set<uint64_t> live;
  std::atomic<uint64_t> nextId{1};
  std::atomic<uint64_t> retired{0};
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every projection and thread
  return *r;
}

// One PROJ context per thread and, in it, one copy of each projection the
// thread has converted with.
struct ThreadCopies {
  struct Entry {
    uint64_t id;
    PJ* pj;
  };
  PJ_CONTEXT* context = nullptr;
  std::vector<Entry> entries;
  uint64_t retiredSeen = 0;

  // Entries exist only once the library is loaded.
  ~ThreadCopies() {
    for (auto& e : entries) library()->destroy(e.pj);
    if (context) library()->contextDestroy(context);
  }

  void dropRetired() {
    auto& reg = registry();
    const uint64_t retired = reg.retired.load(std::memory_order_acquire);
    if (retired == retiredSeen) return;
    retiredSeen = retired;
    std::lock_guard<std::mutex> g(reg.mutex);
    std::erase_if(entries, [&](const Entry& e) {
      if (reg.live.count(e.id)) return false;
      library()->destroy(e.pj);
      return true;
    });
  }
};

thread_local ThreadCopies tCopies;
// The copy used last on this thread; plain values, so reading them costs no
// thread-local initialisation check.
thread_local uint64_t tLastId = 0;
thread_local PJ* tLastCopy = nullptr;

PJ_CONTEXT* quietContext(const Library& lib) {
  PJ_CONTEXT* context = lib.contextCreate();
  if (context) lib.logLevel(context, PJ_LOG_NONE);  // PROJ would log to standard error
  return context;
}

// A projection object made from a definition in a context of its own; false
// when the library is missing or refuses the definition. A definition must
// describe a projection: a coordinate reference system ("EPSG:4326")
// converts nothing by itself.
bool makeMaster(const std::string& definition, PJ_CONTEXT*& context, PJ*& pj) {
  const Library* lib = library();
  if (!lib) return false;
  context = quietContext(*lib);
  if (!context) return false;
  pj = lib->create(context, definition.c_str());
  if (!pj || lib->isCRS(pj)) {
    if (pj) lib->destroy(pj);
    lib->contextDestroy(context);
    context = nullptr;
    pj = nullptr;
    return false;
  }
  return true;
}

}  // namespace

namespace map_detail {

bool projectionLibraryLoads(const char* file, std::string* why) {
  Library library;
  return load(file, library, why);
}

void setProjectionLibraryFile(const char* file) { gLibraryFile.store(file); }

bool projectionLibraryIsLoaded() {
  void* handle = ::dlopen(YS_PROJECTION_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);  // drops only the reference just taken
  return handle != nullptr;
}

}  // namespace map_detail

const std::shared_ptr<KMProjection>& KMProjection::webMercatorProjection() {
  static const auto* shared = new std::shared_ptr<KMProjection>(
      create(kWebMercatorDefinition, KMMercatorRectMake(-20037508.34, -20037508.34, 40075016.68, 40075016.68)));
  return *shared;
}

const std::shared_ptr<KMProjection>& KMProjection::EPSGLatLong() {
  static const auto* shared =
      new std::shared_ptr<KMProjection>(create(kLatLongDefinition, KMMercatorRectMake(-180, -90, 360, 180)));
  return *shared;
}

std::shared_ptr<KMProjection> KMProjection::create() { return create(kLatLongDefinition); }

std::shared_ptr<KMProjection> KMProjection::create(std::string_view definition, KMMercatorRect bounds) {
  // The web Mercator converts with its own formulas; its library object is
  // made only if asked for (internalProjection).
  if (definition == kWebMercatorDefinition)
    return std::make_shared<KMProjection>(Passkey{}, nullptr, nullptr, bounds, true, 6378137.0);
  const std::string text(definition);
  if (text.find('\0') != std::string::npos) return nullptr;
  PJ_CONTEXT* context = nullptr;
  PJ* pj = nullptr;
  if (!makeMaster(text, context, pj)) return nullptr;
  const PJ_PROJ_INFO info = library()->info(pj);
  const bool mercator = info.id && std::string_view(info.id) == "merc";
  return std::make_shared<KMProjection>(Passkey{}, context, pj, bounds, mercator);
}

const void* KMProjection::internalProjection() const {
  if (void* made = master_.load(std::memory_order_acquire)) return made;
  std::lock_guard<std::mutex> g(mutex_);
  if (void* made = master_.load(std::memory_order_relaxed)) return made;
  PJ_CONTEXT* context = nullptr;
  PJ* pj = nullptr;
  if (!makeMaster(std::string(kWebMercatorDefinition), context, pj)) return nullptr;
  context_ = context;
  master_.store(pj, std::memory_order_release);
  return pj;
}

KMProjection::KMProjection(const Passkey&, void* context, void* master, KMMercatorRect bounds, bool mercator,
                           double sphereRadius)
    : context_(context),
      master_(master),
      id_(registry().nextId.fetch_add(1, std::memory_order_relaxed)),
      bounds_(bounds),
      mercator_(mercator),
      sphereRadius_(sphereRadius) {
  auto& reg = registry();
  std::lock_guard<std::mutex> g(reg.mutex);
  reg.live.insert(id_);
}

KMProjection::~KMProjection() {
  auto& reg = registry();
  {
    std::lock_guard<std::mutex> g(reg.mutex);
    reg.live.erase(id_);
  }
  reg.retired.fetch_add(1, std::memory_order_release);
  if (void* master = master_.load(std::memory_order_acquire)) {  // only ever made through the library
    library()->destroy(static_cast<PJ*>(master));
    library()->contextDestroy(static_cast<PJ_CONTEXT*>(context_));
  }
}

void* KMProjection::threadCopy() const {
  if (tLastId == id_) return tLastCopy;
  return makeThreadCopy();
}

void* KMProjection::makeThreadCopy() const {
  ThreadCopies& copies = tCopies;
  copies.dropRetired();
  PJ* copy = nullptr;
  for (const auto& e : copies.entries) {
    if (e.id == id_) copy = e.pj;
  }
  if (!copy) {
    // Only projections converting through the library come here, so it is loaded.
    const Library& lib = *library();
    if (!copies.context) copies.context = quietContext(lib);
    if (!copies.context) return nullptr;
    {
      std::lock_guard<std::mutex> g(mutex_);
      copy = lib.clone(copies.context, static_cast<PJ*>(master_.load(std::memory_order_relaxed)));
    }
    if (!copy) return nullptr;
    copies.entries.push_back({id_, copy});
  }
  tLastId = id_;
  tLastCopy = copy;
  return copy;
}

KMMercatorPoint KMProjection::forwardThroughPROJ(platform::Coordinate coordinate) const {
  const double lambda = coordinate.longitude * kDegreesToRadians;
  const double phi = coordinate.latitude * kDegreesToRadians;
  if (!std::isfinite(lambda) || !std::isfinite(phi)) return kUnprojectable;
  if (mercator_ && std::fabs(std::fabs(phi) - M_PI_2) <= kPoleTolerance) return kUnprojectable;
  auto* pj = static_cast<PJ*>(threadCopy());
  if (!pj) return kUnprojectable;
  const PJ_COORD out = library()->trans(pj, PJ_FWD, pjCoordinate(lambda, phi));
  return KMMercatorPoint{out.xy.x, out.xy.y};
}

platform::Coordinate KMProjection::inverseThroughPROJ(KMMercatorPoint point) const {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return {HUGE_VAL, HUGE_VAL};
  auto* pj = static_cast<PJ*>(threadCopy());
  if (!pj) return {HUGE_VAL, HUGE_VAL};
  const PJ_COORD out = library()->trans(pj, PJ_INV, pjCoordinate(point.x, point.y));
  return platform::Coordinate{out.lp.phi * kRadiansToDegrees, out.lp.lam * kRadiansToDegrees};
}

// The sphere's points that miss the one test of the inline formulas: not
// finite, at or past a pole, or a longitude to bring back into ±180°.
KMMercatorPoint KMProjection::sphereForwardOutside(double lambda, double phi) const {
  if (!std::isfinite(lambda) || !std::isfinite(phi)) return kUnprojectable;
  // The poles lie at infinity; PROJ refuses latitudes past them.
  if (std::fabs(std::fabs(phi) - M_PI_2) <= kPoleTolerance || std::fabs(phi) > M_PI_2) return kUnprojectable;
  return {sphereRadius_ * map_detail::normalizedLongitude(lambda), sphereRadius_ * sphereY(phi)};
}

platform::Coordinate KMProjection::sphereInverseOutside(KMMercatorPoint point) const {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return {HUGE_VAL, HUGE_VAL};
  return {spherePhi(point.y / sphereRadius_) * kRadiansToDegrees,
          map_detail::normalizedLongitude(point.x / sphereRadius_) * kRadiansToDegrees};
}

KMMercatorPoint KMProjection::wrapPointHorizontally(KMMercatorPoint point) const {
  if (!projectionWrapsHorizontally() || bounds_.size.width == 0 || bounds_.size.height == 0) return point;
  return KMMercatorPoint{map_detail::wrapHorizontally(point.x, bounds_.origin.x, bounds_.size.width), point.y};
}

KMMercatorPoint KMProjection::constrainPointToBounds(KMMercatorPoint point) const {
  if (bounds_.size.width == 0 || bounds_.size.height == 0) return point;
  KMMercatorPoint result = wrapPointHorizontally(point);
  if (result.y < bounds_.origin.y) result.y = bounds_.origin.y;
  if (result.y > bounds_.origin.y + bounds_.size.height) result.y = bounds_.origin.y + bounds_.size.height;
  return result;
}

// UTM on the WGS84 ellipsoid.
namespace {

constexpr double kUTMSemiMajorAxis = 6378137;
constexpr double kUTMEccentricitySquared = 0.00669438;
constexpr double kUTMSecondEccentricitySquared = 0.006739496752268451;
constexpr double kUTMScale = 0.9996;
constexpr double kUTMFalseEasting = 500000;
constexpr double kUTMFalseNorthingSouth = 10000000;

char bandLetter(double latitude) {
  if (latitude >= 72 && latitude <= 84) return 'X';
  // 8-degree bands from [-80, -72) "C" to [64, 72) "W", closed below.
  static constexpr char kBands[] = "CDEFGHJKLMNPQRSTUVW";
  for (int band = 18; band >= 0; --band) {
    const double south = -80 + 8 * band;
    if (latitude >= south && latitude < south + 8) return kBands[band];
  }
  return 'Z';
}

}  // namespace

std::string KMProjection::UTMLetterDesignatorForLatitude(double latitude) {
  return std::string(1, bandLetter(latitude));
}

void KMProjection::convertCoordinate(platform::Coordinate coordinate, int& zoneNumber, std::string* zoneLetter,
                                     bool* isNorthernHemisphere, double& easting, double& northing) {
  const double latitude = coordinate.latitude;
  const double longitude = (coordinate.longitude + 180) - std::floor((coordinate.longitude + 180) / 360) * 360 - 180;
  const char letter = bandLetter(latitude);
  if (zoneLetter) *zoneLetter = std::string(1, letter);
  if (isNorthernHemisphere) *isNorthernHemisphere = static_cast<unsigned>(letter - 'N') < 11;

  if (!(longitude >= -180 && longitude <= 180)) {  // not finite, or beyond what double can reduce
    zoneNumber = 0;
    easting = northing = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  int zone = static_cast<int>(std::floor((longitude + 180) / 6)) + 1;
  if (latitude >= 56 && latitude < 64 && longitude >= 3 && longitude < 12) zone = 32;
  if (latitude >= 72 && latitude < 84) {
    if (longitude >= 0 && longitude < 9)
      zone = 31;
    else if (longitude >= 9 && longitude < 21)
      zone = 33;
    else if (longitude >= 21 && longitude < 33)
      zone = 35;
    else if (longitude >= 33 && longitude < 42)
      zone = 37;
  }
  zoneNumber = zone;

  constexpr double a = kUTMSemiMajorAxis, e2 = kUTMEccentricitySquared, ep2 = kUTMSecondEccentricitySquared;
  const double phi = latitude * kDegreesToRadians;
  const double centralMeridian = zone * 6 - 183;
  const double sinPhi = std::sin(phi), cosPhi = std::cos(phi), tanPhi = std::tan(phi);
  const double N = a / std::sqrt(1 - e2 * sinPhi * sinPhi);
  const double T = tanPhi * tanPhi;
  const double C = ep2 * cosPhi * cosPhi;
  const double A = cosPhi * (longitude - centralMeridian) * kDegreesToRadians;
  const double M = a * (0.9983242984503243 * phi - 0.002514607064228144 * std::sin(2 * phi) +
                        2.639046602129982e-6 * std::sin(4 * phi) - 3.418046101696858e-9 * std::sin(6 * phi));
  const double A2 = A * A, A3 = A2 * A, A4 = A3 * A, A5 = A4 * A, A6 = A5 * A;

  easting = kUTMScale * N * (A + (1 - T + C) * A3 / 6 + (5 - 18 * T + T * T + 72 * C - 58 * ep2) * A5 / 120) +
            kUTMFalseEasting;
  northing = kUTMScale * (M + N * tanPhi *
                                  (A2 / 2 + (5 - T + 9 * C + 4 * C * C) * A4 / 24 +
                                   (61 - 58 * T + T * T + 600 * C - 330 * ep2) * A6 / 720));
  if (latitude < 0) northing += kUTMFalseNorthingSouth;
}

void KMProjection::convertUTMZoneNumber(int zoneNumber, std::optional<std::string_view> zoneLetter,
                                        bool isNorthernHemisphere, double easting, double northing,
                                        platform::Coordinate& coordinate) {
  bool southern;
  if (zoneLetter && !zoneLetter->empty()) {
    char first = zoneLetter->front();
    if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    southern = first >= 'C' && first <= 'M';
  } else {
    southern = !isNorthernHemisphere;
  }
  if (southern) northing -= kUTMFalseNorthingSouth;

  constexpr double a = kUTMSemiMajorAxis, e2 = kUTMEccentricitySquared, ep2 = kUTMSecondEccentricitySquared;
  const double mu = northing / kUTMScale / 6367449.145945056;
  const double phi1 = mu + 0.002518826588112575 * std::sin(2 * mu) + 3.7009490465577744e-6 * std::sin(4 * mu) +
                      7.447813800519332e-9 * std::sin(6 * mu);
  const double sinPhi1 = std::sin(phi1), cosPhi1 = std::cos(phi1), tanPhi1 = std::tan(phi1);
  const double w = 1 - e2 * sinPhi1 * sinPhi1;
  const double N1 = a / std::sqrt(w);
  const double R1 = 6335439.32722994 / std::pow(w, 1.5);
  const double T1 = tanPhi1 * tanPhi1;
  const double C1 = ep2 * cosPhi1 * cosPhi1;
  const double D = (easting - kUTMFalseEasting) / (N1 * kUTMScale);
  const double D2 = D * D, D3 = D2 * D, D4 = D3 * D, D5 = D4 * D, D6 = D5 * D;

  const double latitude =
      phi1 - (N1 * tanPhi1 / R1) * (D2 / 2 - (5 + 3 * T1 + 10 * C1 - 4 * C1 * C1 - 9 * ep2) * D4 / 24 +
                                    (61 + 90 * T1 + 298 * C1 + 45 * T1 * T1 - 252 * ep2 - 3 * C1 * C1) * D6 / 720);
  const double longitude =
      (D - (1 + 2 * T1 + C1) * D3 / 6 + (5 - 2 * C1 + 28 * T1 - 3 * C1 * C1 + 8 * ep2 + 24 * T1 * T1) * D5 / 120) /
      cosPhi1;
  coordinate.latitude = latitude * kRadiansToDegrees;
  coordinate.longitude = (static_cast<double>(zoneNumber) * 6 - 183) + longitude * kRadiansToDegrees;
}
