/*
 * Runs a proxy script's FindProxyForURL in a Duktape heap and turns its textual answer into a list
 * of proxy entries. A lookup finds or makes the object for its script, which builds an engine by
 * loading the natives, the helpers and the script, then hands each call as a job to the engine's
 * thread and waits a bounded time. The object's mutex admits one caller to the engine at a time.
 * An engine that broke a limit is not used again: it is replaced on the next call, or left to its
 * thread if it has not returned.
 */
#include "platform/net/ProxyAutoConfiguration.h"

#include <arpa/inet.h>
#include <duktape.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>

#include "platform/core/Log.h"
#include "platform/net/URLError.h"
#include "platform/text/Unicode.h"

namespace platform {

// The constructor asks for this token, which lets create() go through std::make_shared; the
// explicit constructor keeps a bare {} from turning into one.
struct ProxyAutoConfiguration::Passkey {
  explicit Passkey() = default;
};

namespace {

// The standard helpers that need no native code.
constexpr const char* kHelpers = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.lastIndexOf(host + '.', 0) === 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function convert_addr(ipchars) {
  var p = String(ipchars).split('.');
  if (p.length !== 4) return 0;
  var n = 0;
  for (var i = 0; i < 4; i++) {
    var b = Number(p[i]);
    if (!(b >= 0 && b <= 255 && b % 1 === 0)) return 0;
    n = n * 256 + b;
  }
  return n;
}
function isInNet(host, pattern, mask) {
  host = String(host);
  var addr = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host) ? host : dnsResolve(host);
  if (addr === null) return false;
  var a = convert_addr(addr), p = convert_addr(pattern), m = convert_addr(mask);
  return ((a & m) >>> 0) === ((p & m) >>> 0);
}
var __ysDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __ysMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __ysArgs(args) {
  var a = Array.prototype.slice.call(args);
  var gmt = a.length > 0 && String(a[a.length - 1]).toUpperCase() === 'GMT';
  if (gmt) a.pop();
  var d = new Date(__ysNowMs());
  return { a: a, gmt: gmt, day: gmt ? d.getUTCDay() : d.getDay(), date: gmt ? d.getUTCDate() : d.getDate(),
           month: gmt ? d.getUTCMonth() : d.getMonth(), year: gmt ? d.getUTCFullYear() : d.getFullYear(),
           hours: gmt ? d.getUTCHours() : d.getHours(), minutes: gmt ? d.getUTCMinutes() : d.getMinutes(),
           seconds: gmt ? d.getUTCSeconds() : d.getSeconds() };
}
function __ysInRange(value, start, end) {
  return start <= end ? (value >= start && value <= end) : (value >= start || value <= end);
}
function weekdayRange() {
  var n = __ysArgs(arguments);
  if (n.a.length < 1 || n.a.length > 2) return false;
  var d1 = __ysDays.indexOf(String(n.a[0]).toUpperCase());
  var d2 = n.a.length === 2 ? __ysDays.indexOf(String(n.a[1]).toUpperCase()) : d1;
  if (d1 < 0 || d2 < 0) return false;
  return __ysInRange(n.day, d1, d2);
}
function dateRange() {
  var n = __ysArgs(arguments), parts = [];
  for (var i = 0; i < n.a.length; i++) {
    var m = __ysMonths.indexOf(String(n.a[i]).toUpperCase());
    if (m >= 0) { parts.push(['m', m]); continue; }
    var v = Number(n.a[i]);
    if (!(v % 1 === 0) || v < 1) return false;
    parts.push([v > 31 ? 'y' : 'd', v]);
  }
  function key(ps) {
    var k = { y: 0, m: 0, d: 0 };
    for (var j = 0; j < ps.length; j++) k[ps[j][0]] = ps[j][1];
    return k.y * 10000 + k.m * 100 + k.d;
  }
  function kinds(ps) { var s = ''; for (var j = 0; j < ps.length; j++) s += ps[j][0]; return s; }
  var now = [];
  var count = parts.length;
  var first = count === 1 || count === 3 ? parts : parts.slice(0, count / 2);
  if (count === 0 || count > 6 || count === 5) return false;
  var ks = kinds(first);
  for (var j = 0; j < ks.length; j++)
    now.push([ks[j], ks[j] === 'y' ? n.year : ks[j] === 'm' ? n.month : n.date]);
  if (count === 1 || count === 3) return key(now) === key(parts);
  var second = parts.slice(count / 2);
  if (kinds(second) !== ks) return false;
  var start = key(first), end = key(second), cur = key(now);
  return ks.indexOf('y') >= 0 ? (cur >= start && cur <= end) : __ysInRange(cur, start, end);
}
function timeRange() {
  var n = __ysArgs(arguments), a = [];
  for (var i = 0; i < n.a.length; i++) {
    var v = Number(n.a[i]);
    if (!(v % 1 === 0) || v < 0) return false;
    a.push(v);
  }
  var t = n.hours * 3600 + n.minutes * 60 + n.seconds, start, end;
  if (a.length === 1) return n.hours === a[0];
  if (a.length === 2) { start = a[0] * 3600; end = a[1] * 3600 - 1; }
  else if (a.length === 4) { start = a[0] * 3600 + a[1] * 60; end = a[2] * 3600 + a[3] * 60 - 1; }
  else if (a.length === 6) { start = a[0] * 3600 + a[1] * 60 + a[2]; end = a[3] * 3600 + a[4] * 60 + a[5]; }
  else return false;
  if (end < 0) end += 86400;
  return __ysInRange(t, start, end);
}
)JS";

// The engine's heap data; the time-out check comes first (see DuktapeTimeout.c).
struct HeapData {
  int (*timedOut)(void* udata) = &HeapData::check;
  // The maximum means no limit; guarded() sets a real deadline for one call and puts this back
  // afterwards.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timedOutFlag = false;
  // Counts the bytes asked for, without the headers, and has to be settled by every allocation,
  // resize and free.
  size_t used = 0;
  // At 0 nothing can be allocated, so it is set before the heap is created.
  size_t limit = 0;
  bool outOfMemory = false;
  ProxyAutoConfiguration::Engine* engine = nullptr;

  // Past the deadline, or out of memory: the script stops (the engine
  // keeps throwing until every catch is passed).
  static int check(void* udata) {
    auto* h = static_cast<HeapData*>(udata);
    // Asked before the clock, so a script stopped for memory does not also get the time-out flag
    // and guarded() names the right limit.
    if (h->outOfMemory) return 1;
    if (std::chrono::steady_clock::now() < h->deadline) return 0;
    h->timedOutFlag = true;
    return 1;
  }
};

// The room in front of each block holds its size, since Duktape passes only the pointer when it
// frees or resizes.
constexpr size_t kHeader = 16;  // keeps the blocks aligned

void* heapAlloc(void* udata, duk_size_t size) {
  auto* h = static_cast<HeapData*>(udata);
  if (h->used + size > h->limit) {
    // A refusal marks the whole run: check() stops the script from here on, even if a later,
    // smaller request would fit. guarded() clears the mark before the next run.
    h->outOfMemory = true;
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  h->used += size;
  return p + kHeader;
}

void heapFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* h = static_cast<HeapData*>(udata);
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  duk_size_t size;
  std::memcpy(&size, p, sizeof size);
  h->used -= size;
  std::free(p);
}

void* heapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return heapAlloc(udata, size);
  if (size == 0) {
    heapFree(udata, ptr);
    return nullptr;
  }
  auto* h = static_cast<HeapData*>(udata);
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  duk_size_t old;
  std::memcpy(&old, p, sizeof old);
  // Only growth is held to the limit, and only by the difference. With a limit of 100 and 90 in
  // use, growing a block from 40 to 45 gives 95 and passes; growing it to 55 would give 105 and is
  // refused.
  if (size > old && h->used + (size - old) > h->limit) {
    h->outOfMemory = true;
    return nullptr;
  }
  auto* q = static_cast<unsigned char*>(std::realloc(p, size + kHeader));
  // A failed realloc leaves the old block valid, so its header and the count stay as they were.
  if (!q) return nullptr;
  std::memcpy(q, &size, sizeof size);
  h->used = h->used - old + size;
  return q + kHeader;
}

void heapFatal(void*, const char* message) {
  // Reached only by an error outside every protected call, which this code never makes.
  log("*** Proxy script engine: fatal error: %@", message ? message : "");
  // Duktape requires that its fatal handler does not return.
  std::abort();
}

// The pointer given to duk_create_heap comes back with the memory functions, which is how a native
// gets from its context to its engine without a global.
HeapData* heapData(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<HeapData*>(funcs.udata);
}

// Takes the full four-part form only: inet_pton refuses short forms such as "10.1".
bool isIPv4(std::string_view s) {
  in_addr a;
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

// Shell-style match with "*" and "?" (no classes), in linear time for one "*".
bool globMatch(std::string_view s, std::string_view p) {
  // `star` is the last "*" seen and `mark` the place in the text where the part after it was last
  // tried. For "abcbc" against "*bc" the tail first matches at 1 but leaves text over, so `mark`
  // moves on until the tail matches at 3 and both strings end together.
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up by now, so the pattern matches only if nothing but stars was left of it.
  return pi == p.size();
}

// Answers the first IPv4 address of an interface that is up and not loopback, in the order the
// system lists them; without one, or when the list cannot be had, the loopback address.
std::string localIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string found = "127.0.0.1";
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed with no address at all, so the pointer is checked before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf)) {
      found = buf;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

ErrorPtr scriptError(const std::string& what) {
  return Error::make(std::string(kCFNetworkErrorDomain), kPACScriptError, "The proxy script " + what + ".");
}

// What the script sees of the URL: for https only scheme, host and port.
std::pair<std::string, std::string> scriptArguments(const URL& url) {
  std::string host = asciiLowercase(url.host());
  // Other schemes show the script the path and query too; only the fragment is taken off.
  if (!equalsIgnoringASCIICase(url.scheme(), "https")) return {url.withoutFragment().absoluteString(), host};
  std::string text = "https://";
  // A host with colons is an IPv6 literal. It gets brackets in the URL text, to keep its colons
  // apart from the port's, while the separate host argument stays bare.
  if (host.find(':') != std::string::npos) {
    text += '[';
    text += host;
    text += ']';
  } else {
    text += host;
  }
  if (auto port = url.port()) {
    text += ':';
    text += std::to_string(*port);
  }
  // For host Example.com, port 8443 and any path, the URL text ends in "example.com:8443/" and the
  // host is "example.com".
  return {text + "/", host};
}

}  // namespace

// ---------------------------------------------------------------------------

// An engine runs on a thread of its own. The time limit is checked between
// script instructions; a single built-in call that runs long (a join over a
// huge sparse array) is not, so the caller waits only a little longer than
// the limit and then leaves the engine behind: its thread finishes the call
// on its own and frees the engine. The engine's natives read only the
// engine, never the ProxyAutoConfiguration, which may be gone by then.
struct ProxyAutoConfiguration::Engine {
  HeapData data;
  duk_context* ctx = nullptr;
  // Set once a limit stopped a script, which may have left its globals half changed;
  // prepareLocked() then builds a new engine instead of using this one.
  bool spoiled = false;
  // What the natives read.
  ClockPtr clock = Clock::real();
  Resolver resolver;
  std::optional<std::string> localAddress;

  // Guards the job and the three flags below. The other fields need no lock: the worker uses them
  // during a job, the owner only while the engine is idle.
  std::mutex m;
  std::condition_variable cv;
  std::function<void()> job;
  bool busy = false;
  bool stopping = false;
  bool abandoned = false;
  std::thread worker;  // last: starts once the rest is there

  Engine() : worker([this] { loop(); }) {}
  // Runs on the owner's thread, where it wakes and joins the worker, or on the detached worker
  // itself, where there is nothing to join.
  ~Engine() {
    {
      std::lock_guard<std::mutex> g(m);
      stopping = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
    // Comes after the join because a job may use the heap until its thread ends; ctx is null when
    // the heap could not be made.
    if (ctx) duk_destroy_heap(ctx);
  }

  void loop() {
    std::unique_lock<std::mutex> lock(m);
    while (true) {
      // A job that is already waiting is run even when the engine is stopping; the loop ends only
      // once there is none.
      cv.wait(lock, [&] { return job || stopping; });
      if (!job) return;
      auto j = std::move(job);
      // A moved-from std::function has no promised state, so it is emptied by hand; otherwise the
      // wait could see the same job again.
      job = nullptr;
      // The lock is let go during the job, so that run() can time out and abandon() can set its
      // flag while the script still runs.
      lock.unlock();
      j();
      lock.lock();
      busy = false;
      cv.notify_all();
      // Read under the same hold of the lock that cleared `busy`, so exactly one side deletes the
      // engine: either abandon() finds it idle, or the flag is already set here.
      if (abandoned) {
        // The mutex is a member, so it has to be released before the engine that contains it goes.
        lock.unlock();
        delete this;  // the worker was detached: the destructor does not join it
        return;
      }
    }
  }

  // Runs `fn` on the engine's thread; false when it has not returned within `wait`.
  bool run(std::function<void()> fn, std::chrono::milliseconds wait) {
    // Expects an idle engine: there is room for one job only. After false the job is still
    // running, so the caller must pass the engine to abandon() and leave alone what the job
    // writes.
    std::unique_lock<std::mutex> lock(m);
    job = std::move(fn);
    busy = true;
    cv.notify_all();
    return cv.wait_for(lock, wait, [&] { return !busy; });
  }

  // After run() gave up: the engine frees itself once its thread is done.
  static void abandon(std::unique_ptr<Engine> engine) {
    Engine* raw = engine.release();
    std::unique_lock<std::mutex> lock(raw->m);
    if (!raw->busy) {  // it finished meanwhile
      // The destructor takes this mutex itself and would wait forever if it were still held.
      lock.unlock();
      delete raw;
      return;
    }
    raw->abandoned = true;
    // Done under the lock, so the worker cannot see the flag and delete the engine while its
    // thread is still joinable.
    raw->worker.detach();
  }

  // Runs `body` (a protected duktape call) with the limits armed: 0 on
  // success, else the error (the message of what the script threw, or a limit).
  template <class Body>
  ErrorPtr guarded(std::chrono::milliseconds time, Body&& body) {
    // The flags are cleared for each run, or an earlier run's limit would be blamed for this
    // error.
    data.timedOutFlag = false;
    data.outOfMemory = false;
    data.deadline = std::chrono::steady_clock::now() + time;
    duk_int_t rc = body();
    data.deadline = std::chrono::steady_clock::time_point::max();
    // On success the result stays on the Duktape stack and `body` or the caller pops it; on
    // failure the error value is popped below. Either way the stack ends level between calls.
    if (rc == DUK_EXEC_SUCCESS) return nullptr;
    ErrorPtr e;
    // The limits are asked before the thrown value, because a stopped script also comes back as an
    // error and its text would not name the limit.
    if (data.timedOutFlag) {
      e = scriptError("did not finish within " + std::to_string(time.count()) + " ms");
      spoiled = true;
    } else if (data.outOfMemory) {
      // Bytes to whole megabytes: a limit of 16777216 shows as 16.
      e = scriptError("ran out of its " + std::to_string(data.limit >> 20) + " MB of memory");
      spoiled = true;
    } else {
      e = scriptError(std::string("threw: ") + duk_safe_to_string(ctx, -1));
    }
    duk_pop(ctx);
    return e;
  }

  static Engine& owner(duk_context* ctx) { return *heapData(ctx)->engine; }

  static duk_ret_t dnsResolve(duk_context* ctx) {
    auto& o = owner(ctx);
    std::string host = duk_safe_to_string(ctx, 0);
    // The lookup blocks the engine's thread, and the deadline is not checked until it returns to
    // the script; a slow one is bounded for the caller by the wait in run().
    auto address = o.resolver ? o.resolver(host) : resolveHost(host);
    if (address && isIPv4(*address)) {
      duk_push_string(ctx, address->c_str());
    } else {
      // Null stands for a failed lookup and for an answer that is not IPv4; the helpers
      // isResolvable and isInNet test for it.
      duk_push_null(ctx);
    }
    // The count tells Duktape how many values on the stack are results; alert answers 0, which the
    // script sees as undefined.
    return 1;
  }
  static duk_ret_t myIpAddress(duk_context* ctx) {
    auto& o = owner(ctx);
    // Looked up on first use and kept for this engine's life; a new engine looks again unless
    // setLocalAddress gave an address.
    if (!o.localAddress) o.localAddress = localIPv4();
    duk_push_string(ctx, o.localAddress->c_str());
    return 1;
  }
  static duk_ret_t nowMs(duk_context* ctx) {
    // JavaScript dates count in milliseconds, the clock in seconds.
    duk_push_number(ctx, owner(ctx).clock->date().secondsSince1970() * 1000.0);
    return 1;
  }
  static duk_ret_t shExpMatch(duk_context* ctx) {
    std::string text = duk_safe_to_string(ctx, 0);
    std::string pattern = duk_safe_to_string(ctx, 1);
    duk_push_boolean(ctx, globMatch(text, pattern));
    return 1;
  }
  static duk_ret_t alert(duk_context* ctx) {
    log("Proxy script: %@", duk_safe_to_string(ctx, 0));
    return 0;
  }

  // Runs inside duk_safe_call, so a syntax error from the compile is caught like an error thrown
  // by the running script. The compile takes the text and the name off the stack and leaves a
  // function, and the call replaces that with one result.
  static duk_int_t evalSource(duk_context* ctx, void* udata) {
    auto* source = static_cast<const std::pair<const std::string*, const char*>*>(udata);
    duk_push_lstring(ctx, source->first->data(), source->first->size());
    duk_push_string(ctx, source->second);
    duk_compile(ctx, 0);
    duk_call(ctx, 0);
    return 1;
  }
};

// ---------------------------------------------------------------------------

ProxyAutoConfiguration::ProxyAutoConfiguration(const Passkey&, std::string script, Limits limits)
    : script_(std::move(script)), limits_(limits) {}

// Defined here because destroying the engine pointer needs the complete Engine type.
ProxyAutoConfiguration::~ProxyAutoConfiguration() = default;

// Loads the script at once, so one that does not compile, throws at its top level or lacks
// FindProxyForURL gives null here, not at the first lookup.
std::shared_ptr<ProxyAutoConfiguration> ProxyAutoConfiguration::create(std::string script, ErrorPtr* error,
                                                                       Limits limits) {
  auto pac = std::make_shared<ProxyAutoConfiguration>(Passkey{}, std::move(script), limits);
  // prepareLocked() expects the mutex to be held. The guard is declared after `pac`, so on failure
  // it unlocks before the object is destroyed.
  std::lock_guard<std::mutex> g(pac->mutex_);
  if (!pac->prepareLocked(error)) return nullptr;
  return pac;
}

std::chrono::milliseconds ProxyAutoConfiguration::patience() const {
  // Loading runs two guarded steps, the helpers and the script, each with the full limit; twice
  // the limit covers both, and the rest is slack. A limit of 1000 ms gives a wait of 2100 ms.
  return limits_.time * 2 + std::chrono::milliseconds(100);
}

// Leaves a usable engine in engine_, or answers false with engine_ empty, so the next call tries
// again from the start.
bool ProxyAutoConfiguration::prepareLocked(ErrorPtr* error) {
  if (engine_ && !engine_->spoiled) return true;
  engine_.reset();
  auto engine = std::make_unique<Engine>();
  engine->data.limit = limits_.memoryBytes;
  // The natives find their engine through this pointer, so it is set before any script runs.
  engine->data.engine = engine.get();
  engine->clock = clock_;
  engine->resolver = resolver_;
  engine->localAddress = localAddress_;
  struct Outcome {
    ErrorPtr error;
  };
  // Shared with the job, which may outlive this call when the wait runs out. For the same reason
  // the job captures copies and the engine pointer, never `this` or a local by reference.
  auto outcome = std::make_shared<Outcome>();
  Engine* e = engine.get();
  std::string script = script_;
  auto time = limits_.time;
  bool returned = e->run(
      [e, outcome, script = std::move(script), time] {
        e->ctx = duk_create_heap(heapAlloc, heapRealloc, heapFree, &e->data, heapFatal);
        if (!e->ctx) {
          outcome->error = scriptError("could not be given an engine");
          return;
        }
        duk_context* ctx = e->ctx;
        const struct {
          const char* name;
          duk_c_function fn;
          duk_idx_t args;
        } natives[] = {{"dnsResolve", &Engine::dnsResolve, 1},
                       {"myIpAddress", &Engine::myIpAddress, 0},
                       {"__ysNowMs", &Engine::nowMs, 0},
                       {"shExpMatch", &Engine::shExpMatch, 2},
                       {"alert", &Engine::alert, 1}};
        // Registered before the scripts are evaluated, since a script may call them at its top
        // level.
        for (const auto& n : natives) {
          duk_push_c_function(ctx, n.fn, n.args);
          duk_put_global_string(ctx, n.name);
        }
        const std::string helpers = kHelpers;
        // The helpers go first, so the proxy script can call them while loading and can replace
        // one by defining its own.
        for (const auto& [text, name] : {std::pair<const std::string*, const char*>{&helpers, "helpers"},
                                         std::pair<const std::string*, const char*>{&script, "proxy script"}}) {
          std::pair<const std::string*, const char*> source{text, name};
          outcome->error = e->guarded(time, [&] {
            duk_int_t rc = duk_safe_call(ctx, &Engine::evalSource, &source, 0, 1);
            // guarded() pops only an error, so the unused result of a successful load is dropped
            // here.
            if (rc == DUK_EXEC_SUCCESS) duk_pop(ctx);
            return rc;
          });
          if (outcome->error) return;
        }
        duk_get_global_string(ctx, "FindProxyForURL");
        bool isFunction = duk_is_function(ctx, -1);
        duk_pop(ctx);
        if (!isFunction) outcome->error = scriptError("defines no function FindProxyForURL");
      },
      patience());
  if (!returned) {
    // The outcome is not read on this path, because the worker may still be writing it.
    Engine::abandon(std::move(engine));
    if (error) *error = scriptError("did not finish within " + std::to_string(limits_.time.count()) + " ms");
    return false;
  }
  if (outcome->error) {
    if (error) *error = outcome->error;
    return false;
  }
  engine_ = std::move(engine);
  return true;
}

std::optional<std::string> ProxyAutoConfiguration::findProxyForURL(const URL& url, ErrorPtr* error) {
  auto [urlText, host] = scriptArguments(url);
  std::lock_guard<std::mutex> g(mutex_);
  // A replaced engine loads the script afresh, so globals the script kept between calls start
  // over.
  if (!prepareLocked(error)) return std::nullopt;
  struct Outcome {
    ErrorPtr error;
    std::optional<std::string> answer;
  };
  auto outcome = std::make_shared<Outcome>();
  Engine* e = engine_.get();
  auto time = limits_.time;
  bool returned = e->run(
      [e, outcome, urlText = std::move(urlText), host = std::move(host), time] {
        duk_context* ctx = e->ctx;
        outcome->error = e->guarded(time, [&] {
          duk_get_global_string(ctx, "FindProxyForURL");
          duk_push_lstring(ctx, urlText.data(), urlText.size());
          duk_push_lstring(ctx, host.data(), host.size());
          // Takes the function and both arguments off the stack and leaves one value, the answer
          // or the error.
          return duk_pcall(ctx, 2);
        });
        if (outcome->error) return;
        // The answer is not converted: null, undefined or a number is an error, not a text to
        // parse.
        if (duk_is_string(ctx, -1)) {
          duk_size_t n = 0;
          const char* text = duk_get_lstring(ctx, -1, &n);
          outcome->answer = std::string(text, n);
        } else {
          outcome->error = scriptError("answered something other than text");
        }
        duk_pop(ctx);
      },
      patience());
  if (!returned) {
    // Empties engine_, which makes the next call build a new engine.
    Engine::abandon(std::move(engine_));
    if (error) *error = scriptError("did not finish within " + std::to_string(limits_.time.count()) + " ms");
    return std::nullopt;
  }
  if (outcome->error) {
    if (error) *error = outcome->error;
    return std::nullopt;
  }
  return outcome->answer;
}

// Fails in two ways: the script gave no text, with the error already set, or the text held no
// usable entry. Only the first 80 bytes of such a text go into the message.
std::optional<std::vector<ProxyEntry>> ProxyAutoConfiguration::proxiesForURL(const URL& url, ErrorPtr* error) {
  auto answer = findProxyForURL(url, error);
  if (!answer) return std::nullopt;
  auto list = parseAnswer(*answer);
  if (!list && error) {
    std::string shown = answer->substr(0, 80);
    *error = scriptError("answered \"" + shown + "\", which names no proxy");
  }
  return list;
}

// The engine reads its own copies; it is idle while the lock is held.
void ProxyAutoConfiguration::setClock(ClockPtr clock) {
  std::lock_guard<std::mutex> g(mutex_);
  // Null brings back the real clock. The member copy is for engines built later, the engine's own
  // for the one in use.
  clock_ = clock ? std::move(clock) : ClockPtr(Clock::real());
  if (engine_) engine_->clock = clock_;
}

void ProxyAutoConfiguration::setResolver(Resolver resolver) {
  std::lock_guard<std::mutex> g(mutex_);
  // An empty resolver makes dnsResolve fall back to resolveHost().
  resolver_ = std::move(resolver);
  if (engine_) engine_->resolver = resolver_;
}

void ProxyAutoConfiguration::setLocalAddress(std::string address) {
  std::lock_guard<std::mutex> g(mutex_);
  localAddress_ = std::move(address);
  if (engine_) engine_->localAddress = localAddress_;
}

// Reads the items in order and skips those it cannot use, so one bad item does not spoil the rest.
// "PROXY a:8080; SOCKS5 b; DIRECT" gives an HTTP entry for a at 8080, a SOCKS entry for b at the
// default 1080, and a default-made entry for the direct connection.
std::optional<std::vector<ProxyEntry>> ProxyAutoConfiguration::parseAnswer(std::string_view answer) {
  std::vector<ProxyEntry> out;
  while (!answer.empty()) {
    size_t semi = answer.find(';');
    std::string_view item = answer.substr(0, semi);
    answer = semi == std::string_view::npos ? std::string_view() : answer.substr(semi + 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (item.empty()) continue;
    size_t space = item.find_first_of(" \t");
    std::string kind = asciiUppercase(item.substr(0, space));
    // DIRECT counts only when it stands alone; with a word after it, it ends up among the unknown
    // kinds below and is skipped.
    if (kind == "DIRECT" && space == std::string_view::npos) {
      out.emplace_back();
      continue;
    }
    if (space == std::string_view::npos) continue;
    std::string_view where = item.substr(space);
    while (!where.empty() && (where.front() == ' ' || where.front() == '\t')) where.remove_prefix(1);
    ProxyEntry e;
    if (kind == "PROXY" || kind == "HTTP") {
      e.type = ProxyEntry::Type::HTTP;
      e.port = 80;
    } else if (kind == "SOCKS" || kind == "SOCKS4" || kind == "SOCKS5") {
      e.type = ProxyEntry::Type::SOCKS;
      e.port = 1080;
    } else {
      continue;
    }
    std::string_view host = where;
    std::string_view portText;
    // Brackets mark an IPv6 address: "[::1]:3128" gives host "::1" and port text "3128". Anything
    // but a colon after the bracket drops the item.
    if (!where.empty() && where.front() == '[') {
      size_t close = where.find(']');
      if (close == std::string_view::npos) continue;
      host = where.substr(1, close - 1);
      std::string_view rest = where.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') continue;
        portText = rest.substr(1);
      }
    } else if (std::count(where.begin(), where.end(), ':') == 1) {
      // Exactly one colon parts host from port. With several and no brackets the whole text is
      // taken as an IPv6 address and keeps the default port.
      size_t colon = where.find(':');
      host = where.substr(0, colon);
      portText = where.substr(colon + 1);
    }
    // The second half catches a colon with nothing after it: "a:" has an empty port text, which
    // fails to parse, so the item is dropped instead of getting the default port.
    if (!portText.empty() || (host.size() < where.size() && where.back() == ':')) {
      int port = 0;
      auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      // The number must fill the whole port text, so "80x" or a further word after the port drops
      // the item.
      if (ec != std::errc() || p != portText.data() + portText.size() || port < 1 || port > 65535) continue;
      e.port = port;
    }
    // Spaces and slashes are not allowed, so an item written as a full URL is dropped here.
    bool hostOK = !host.empty();
    for (unsigned char c : host)
      if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) hostOK = false;
    if (!hostOK) continue;
    e.host = std::string(host);
    out.push_back(std::move(e));
  }
  // No value means nothing was usable, which differs from a list whose only entry is direct.
  if (out.empty()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------

std::optional<std::vector<ProxyEntry>> proxiesForAutoConfigurationScript(std::string_view script, const URL& url,
                                                                         ErrorPtr* error) {
  // The engines of the last few scripts, most recent first.
  static std::mutex mutex;
  // Neither list is ever deleted, so a call made while the process exits still finds them.
  static auto* cache = new std::list<std::shared_ptr<ProxyAutoConfiguration>>();
  // Runs parallel to `cache`: the script at a position belongs to the object at the same position,
  // so each change to one list is made to the other under the mutex.
  static auto* scripts = new std::list<std::string>();
  constexpr size_t kKept = 4;
  std::shared_ptr<ProxyAutoConfiguration> pac;
  {
    std::lock_guard<std::mutex> g(mutex);
    auto s = scripts->begin();
    for (auto c = cache->begin(); c != cache->end(); ++c, ++s) {
      if (*s != script) continue;
      pac = *c;
      // Moves the node to the front without copying. The iterator then points at the front, so the
      // search has to end here.
      cache->splice(cache->begin(), *cache, c);
      scripts->splice(scripts->begin(), *scripts, s);
      break;
    }
  }
  if (!pac) {
    // Made outside the mutex, since loading may take as long as patience() allows and other
    // scripts should not wait for it. Two threads may therefore both build the same script; each
    // uses its own.
    pac = ProxyAutoConfiguration::create(std::string(script), error);
    if (!pac) return std::nullopt;
    std::lock_guard<std::mutex> g(mutex);
    cache->push_front(pac);
    scripts->push_front(std::string(script));
    if (cache->size() > kKept) {
      // Drops the least recently used script. A caller still working with that object holds its
      // own reference.
      cache->pop_back();
      scripts->pop_back();
    }
  }
  return pac->proxiesForURL(url, error);
}

// Gives IPv4 text back unchanged and otherwise the first address the system resolver lists; a name
// with only IPv6 addresses gives no value.
std::optional<std::string> ProxyAutoConfiguration::resolveHost(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (isIPv4(host)) return std::string(host);
  addrinfo hints{};
  // With only IPv4 asked for, the result can be read as a sockaddr_in below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  std::optional<std::string> out;
  if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, buf, sizeof buf)) out = buf;
  freeaddrinfo(result);
  return out;
}

}  // namespace platform
