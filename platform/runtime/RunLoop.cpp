#include "platform/runtime/RunLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/core/ScopeExit.h"
#include "platform/core/UniqueFd.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/internal/InvokeGuarded.h"
#include "platform/runtime/internal/ObserverEntry.h"
#include "platform/runtime/internal/RunLoopFaults.h"
#include "platform/runtime/internal/Watchdog.h"

namespace platform {

struct Timer::Passkey {
  explicit Passkey() = default;
};
struct FdSource::Passkey {
  explicit Passkey() = default;
};
struct RunLoop::Passkey {
  explicit Passkey() = default;
};

namespace {

// A loop kept busy by performs or timers still looks at its descriptors at
// least this often.
constexpr std::chrono::milliseconds kBusyLookInterval(5);

// The errno every epoll set made fails with (tests); 0: made as usual.
std::atomic<int> gEpollFailure{0};

// Modes are kept as strings; an empty string stands for the common modes.
std::string modeKey(std::string_view mode) { return mode == kCommonRunLoopModes ? std::string() : std::string(mode); }

uint32_t epollMask(unsigned events) {
  uint32_t m = 0;
  if (events & FdSource::kReadable) m |= EPOLLIN | EPOLLRDHUP;
  if (events & FdSource::kWritable) m |= EPOLLOUT;
  return m;
}

// The observers of one loop (addObserver).
class LoopObservers final : public detail::ObserverRegistryBase {
 public:
  using Handler = std::function<void(RunLoopActivity)>;
  class Entry final : public detail::HandlerEntry<Handler> {
   public:
    Entry(std::weak_ptr<ObserverRegistryBase> registry, unsigned activities, Handler handler)
        : HandlerEntry(std::move(registry), std::move(handler)), activities(activities) {}
    void fire(RunLoopActivity a) {
      deliverToHandler([&](Handler& h) { detail::invokeGuarded("a run-loop observer", [&] { h(a); }); });
    }
    const unsigned activities;
  };

  void add(std::shared_ptr<Entry> e) {
    std::lock_guard<std::mutex> g(m_);
    entries_.push_back(std::move(e));
    count_.store(entries_.size());
  }
  void erase(const detail::ObserverEntry* entry) override {
    std::shared_ptr<Entry> taken;  // released outside the lock
    std::lock_guard<std::mutex> g(m_);
    taken = detail::takeEntry(entries_, entry);
    count_.store(entries_.size());
  }
  void notify(RunLoopActivity a) {
    if (count_.load() == 0) return;
    // The entries due, held while they run (one may remove itself or
    // another); a loop has a few, so they are kept on the stack.
    constexpr size_t kInline = 8;
    std::array<std::shared_ptr<Entry>, kInline> near;
    std::vector<std::shared_ptr<Entry>> far;
    size_t count = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      for (const auto& e : entries_) {
        if (!(e->activities & static_cast<unsigned>(a))) continue;
        if (count < kInline) {
          near[count] = e;
        } else {
          far.push_back(e);
        }
        ++count;
      }
    }
    for (size_t i = 0; i < std::min(count, kInline); ++i) near[i]->fire(a);
    for (const auto& e : far) e->fire(a);
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::atomic<size_t> count_{0};
};

}  // namespace

// ---------------------------------------------------------------------------

struct RunLoop::State final : Clock::Sleeper {
  struct PerformItem {
    uint64_t seq;
    std::string mode;  // empty: common modes
    std::function<void()> fn;
  };
  struct TimerEntry {
    TimerPtr timer;
    std::vector<std::string> modes;
    uint64_t seq;
  };
  struct SourceEntry {
    FdSourcePtr source;
    std::vector<std::string> modes;
    std::vector<int> registeredIn;  // epoll descriptors that hold the fd
  };
  struct ClockUse {
    ClockPtr clock;
    int count = 0;
  };

  UniqueFd wakeFd;
  bool isMain = false;
  std::atomic<bool> waiting{false};      // the loop is (about to be) blocked in epoll_wait
  std::atomic<bool> wakePending{false};  // a perform has written the eventfd since
  // When the loop's thread last asked epoll what is ready (loop's thread only).
  std::chrono::steady_clock::time_point lastDescriptorLook{};

  mutable std::mutex m;
  std::thread::id owner;
  std::deque<PerformItem> performs;
  uint64_t nextPerformSeq = 1;
  std::vector<TimerEntry> timers;
  uint64_t nextTimerSeq = 1;
  std::unordered_map<Clock*, ClockUse> clockUses;
  std::unordered_map<uint64_t, SourceEntry> sources;
  std::unordered_map<int, uint64_t> sourceByFd;
  uint64_t nextSourceId = 1;
  std::vector<std::pair<std::string, UniqueFd>> epolls;  // one epoll set per mode run so far
  std::vector<std::string> commonModes{std::string(kDefaultRunLoopMode)};
  std::vector<std::string_view> modeStack;  // the modes of the runMode calls in progress
  bool stopRequested = false;
  bool terminated = false;
  bool finished = false;
  // A descriptor the loop needs could not be made: it cannot run, and every
  // run ends at once (Finished) without trying again, so that a caller that
  // turns it in a loop does not spin on the failing call.
  bool broken = false;
  const std::shared_ptr<LoopObservers> observers = std::make_shared<LoopObservers>();

  State() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wakeFd) {
      broken = true;
      tellBroken("eventfd", errno);
    }
  }

  // The one line that says why a loop cannot run.
  static void tellBroken(const char* call, int error) {
    log("*** RunLoop: %s failed (errno %d: %s): the run loop cannot run", call, error, std::strerror(error));
  }

  void clockAdvanced() override { wake(); }

  void wake() const {
    if (!wakeFd) return;
    uint64_t one = 1;
    ssize_t r;
    do {
      r = ::write(wakeFd.get(), &one, sizeof one);
    } while (r < 0 && errno == EINTR);
  }
  void drainWake() const {
    uint64_t v;  // one read takes the whole count
    [[maybe_unused]] ssize_t r = ::read(wakeFd.get(), &v, sizeof v);
  }

  // --- with m held ---

  bool isCommon(std::string_view mode) const {
    return std::find(commonModes.begin(), commonModes.end(), mode) != commonModes.end();
  }
  bool activeIn(const std::string& entryMode, std::string_view mode) const {
    return entryMode.empty() ? isCommon(mode) : entryMode == mode;
  }
  bool activeIn(const std::vector<std::string>& entryModes, std::string_view mode) const {
    for (const auto& em : entryModes)
      if (activeIn(em, mode)) return true;
    return false;
  }

  void useClock(const ClockPtr& clock, int delta) {
    if (!clock || !clock->isVirtual()) return;
    auto& use = clockUses[clock.get()];
    if (!use.clock) use.clock = clock;
    use.count += delta;
    if (delta > 0 && use.count == delta) clock->addSleeper(this);
    if (use.count <= 0) {
      clock->removeSleeper(this);
      clockUses.erase(clock.get());
    }
  }

  void removeTimerLocked(const Timer* t) {
    auto it = std::find_if(timers.begin(), timers.end(), [&](const TimerEntry& e) { return e.timer.get() == t; });
    if (it == timers.end()) return;
    useClock(it->timer->clock(), -1);
    timers.erase(it);
  }

  // Adds or removes the fd in one epoll set to match the source's events.
  void syncRegistration(SourceEntry& e, int ep, bool active) {
    unsigned ev;
    bool valid;
    {
      std::lock_guard<std::mutex> g(e.source->mutex_);
      ev = e.source->events_;
      valid = e.source->valid_;
    }
    bool want = active && valid && epollMask(ev) != 0;
    auto reg = std::find(e.registeredIn.begin(), e.registeredIn.end(), ep);
    bool has = reg != e.registeredIn.end();
    epoll_event event{};
    event.events = epollMask(ev);
    event.data.u64 = e.source->id_;
    if (want && has) {
      ::epoll_ctl(ep, EPOLL_CTL_MOD, e.source->fd(), &event);
    } else if (want) {
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, e.source->fd(), &event) == 0)
        e.registeredIn.push_back(ep);
      else
        log("*** RunLoop: cannot watch descriptor %d (errno %d)", e.source->fd(), errno);
    } else if (has) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, e.source->fd(), &event);
      e.registeredIn.erase(reg);
    }
  }
  void syncSource(SourceEntry& e) {
    for (auto& [mode, ep] : epolls) syncRegistration(e, ep.get(), activeIn(e.modes, mode));
  }

  // The mode's epoll set, made on its first run; -1 when it cannot be made
  // (the loop is broken then, and `error` the errno to tell).
  int epollFor(std::string_view mode, int& error) {
    for (const auto& [m, ep] : epolls)
      if (m == mode) return ep.get();
    const int forced = gEpollFailure.load();
    UniqueFd ep(forced ? -1 : ::epoll_create1(EPOLL_CLOEXEC));
    if (!ep) {
      error = forced ? forced : errno;
      broken = true;
      return -1;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wakeFd.get(), &event);
    int fd = ep.get();
    epolls.emplace_back(std::string(mode), std::move(ep));
    for (auto& [id, e] : sources) syncRegistration(e, fd, activeIn(e.modes, mode));
    return fd;
  }

  bool hasPerformFor(std::string_view mode) const {
    for (const auto& p : performs)
      if (activeIn(p.mode, mode)) return true;
    return false;
  }

  // --- the steps of one turn of runMode, on the loop's thread, without m ---

  struct Turn {
    uint64_t performLimit = 0;  // performs queued after the turn began wait for the next
    bool anyTimers = false;
    bool anySources = false;
  };
  // Stopped when stop() or the thread's end asked for it; otherwise what the turn starts from.
  std::optional<Turn> startTurn() {
    std::lock_guard<std::mutex> g(m);
    if (terminated) return std::nullopt;
    if (stopRequested) {
      stopRequested = false;
      return std::nullopt;
    }
    return Turn{nextPerformSeq, !timers.empty(), !sources.empty()};
  }

  // The performs queued before the turn, one at a time, so that a nested run continues in order.
  bool runPerforms(std::string_view mode, uint64_t performLimit) {
    bool handled = false;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(m);
        auto it = std::find_if(performs.begin(), performs.end(),
                               [&](const PerformItem& p) { return p.seq < performLimit && activeIn(p.mode, mode); });
        if (it == performs.end()) return handled;
        fn = std::move(it->fn);
        performs.erase(it);
      }
      detail::invokeGuarded("a run-loop perform", fn);
      handled = true;
    }
  }

  // With the timer's mutex held.
  static bool isDue(const Timer& t, Clock::TimePoint now) { return t.valid_ && !t.firing_ && t.fireDate_ <= now; }

  // The timers due in the mode, earliest first.
  bool fireDueTimers(std::string_view mode) {
    struct Due {
      Clock::TimePoint date;
      uint64_t seq;
      TimerPtr timer;
    };
    std::vector<Due> due;
    {
      // One reading per clock for the whole turn, so that timers falling due
      // together (a virtual clock moved meanwhile) fire together, in date order.
      std::vector<std::pair<const Clock*, Clock::TimePoint>> nows;
      auto nowOf = [&](const Clock* c) {
        for (const auto& [clk, t] : nows)
          if (clk == c) return t;
        nows.emplace_back(c, c->now());
        return nows.back().second;
      };
      std::lock_guard<std::mutex> g(m);
      for (const auto& e : timers) {
        if (!activeIn(e.modes, mode)) continue;
        std::lock_guard<std::mutex> tg(e.timer->mutex_);
        if (isDue(*e.timer, nowOf(e.timer->clock_.get()))) due.push_back({e.timer->fireDate_, e.seq, e.timer});
      }
    }
    std::sort(due.begin(), due.end(),
              [](const Due& a, const Due& b) { return a.date != b.date ? a.date < b.date : a.seq < b.seq; });
    bool handled = false;
    for (auto& d : due) handled |= fireTimer(*d.timer);
    return handled;
  }

  // Fires the timer if it is still due (an earlier callback may have changed it).
  bool fireTimer(Timer& t) {
    std::shared_ptr<Timer::Callback> cb;
    bool oneShot;
    {
      std::lock_guard<std::mutex> tg(t.mutex_);
      auto now = t.clock_->now();
      if (!t.valid_ || t.firing_ || t.fireDate_ > now) return false;
      t.firing_ = true;
      oneShot = !t.repeats_;
      if (oneShot) {
        t.valid_ = false;
        cb = std::move(t.callback_);
      } else {
        cb = t.callback_;
        auto next = Clock::addSaturating(t.fireDate_, t.interval_);
        if (next <= now) {
          auto periods = (now - t.fireDate_) / t.interval_ + 1;
          next = t.fireDate_ + periods * t.interval_;
        }
        t.fireDate_ = next;
      }
    }
    if (oneShot) {
      std::lock_guard<std::mutex> g(m);
      removeTimerLocked(&t);
    }
    if (cb && *cb) detail::invokeGuarded("a timer", [&] { (*cb)(t); });
    {
      std::lock_guard<std::mutex> tg(t.mutex_);
      t.firing_ = false;
    }
    return true;
  }

  // How long the turn may wait for descriptors: until the run's deadline (on
  // a real clock) or the next real timer; virtual time wakes the loop when it
  // moves. Past the deadline, `lastLook`: one more look without waiting.
  int waitMilliseconds(std::string_view mode, const Clock& clock, Clock::TimePoint until, bool anyTimers,
                       bool& lastLook) {
    Clock::TimePoint realDeadline = Clock::TimePoint::max();
    if (!clock.isVirtual()) realDeadline = until;
    if (anyTimers) {
      std::lock_guard<std::mutex> g(m);
      for (const auto& e : timers) {
        if (e.timer->clock_->isVirtual() || !activeIn(e.modes, mode)) continue;
        std::lock_guard<std::mutex> tg(e.timer->mutex_);
        if (e.timer->valid_ && !e.timer->firing_) realDeadline = std::min(realDeadline, e.timer->fireDate_);
      }
    }
    lastLook = clock.now() >= until;
    if (lastLook) return 0;
    if (realDeadline == Clock::TimePoint::max()) return -1;
    auto left = realDeadline - std::chrono::steady_clock::now();
    if (left <= Clock::Duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // Waits up to `timeoutMs` (-1: without end) for descriptors, performs, a
  // stop or a wake-up, and serves the ready descriptors. Nothing when the
  // wait itself failed; otherwise whether a descriptor source was called.
  std::optional<bool> serviceDescriptors(int ep, std::string_view mode, int timeoutMs) {
    if (timeoutMs != 0) {
      wakePending.store(false);
      waiting.store(true);
      std::lock_guard<std::mutex> g(m);
      if (hasPerformFor(mode) || stopRequested || terminated) timeoutMs = 0;
    }
    epoll_event events[32];
    if (isMain && timeoutMs != 0) detail::Watchdog::mainLoopWaits();
    int n = ::epoll_wait(ep, events, 32, timeoutMs);
    if (isMain && timeoutMs != 0) detail::Watchdog::mainLoopWorks();
    waiting.store(false);
    lastDescriptorLook = std::chrono::steady_clock::now();
    if (n < 0 && errno != EINTR) {
      const int error = errno;
      {
        std::lock_guard<std::mutex> g(m);
        broken = true;
      }
      tellBroken("epoll_wait", error);
      return std::nullopt;
    }
    bool handled = false;
    for (int i = 0; i < n; ++i) handled |= dispatch(events[i]);
    return handled;
  }

  // One ready event: drains a wake-up, or calls the descriptor's source.
  bool dispatch(const epoll_event& event) {
    uint64_t id = event.data.u64;
    if (id == 0) {
      drainWake();
      return false;
    }
    FdSourcePtr source;
    {
      std::lock_guard<std::mutex> g(m);
      auto it = sources.find(id);
      if (it != sources.end()) source = it->second.source;
    }
    if (!source) return false;
    std::shared_ptr<FdSource::Callback> cb;
    unsigned wanted;
    {
      std::lock_guard<std::mutex> sg(source->mutex_);
      if (!source->valid_) return false;
      cb = source->callback_;
      wanted = source->events_;
    }
    unsigned ready = 0;
    uint32_t ev = event.events;
    if (ev & (EPOLLIN | EPOLLRDHUP)) ready |= FdSource::kReadable;
    if (ev & EPOLLOUT) ready |= FdSource::kWritable;
    ready &= wanted;
    if (ev & (EPOLLERR | EPOLLHUP)) ready |= FdSource::kError;
    if (!ready || !cb || !*cb) return false;
    int fd = source->fd();
    detail::invokeGuarded("a descriptor source", [&] { (*cb)(fd, ready); });
    return true;
  }
};

// ---------------------------------------------------------------------------
// Timer

Timer::Timer(const Passkey&, Clock::Duration interval, bool repeats, Callback callback, ClockPtr clock)
    : interval_(interval),
      repeats_(repeats && interval > Clock::Duration::zero()),
      clock_(clock ? std::move(clock) : ClockPtr(Clock::real())),
      fireDate_(clock_->deadlineAfter(interval)),
      callback_(std::make_shared<Callback>(std::move(callback))) {}

TimerPtr Timer::create(Clock::Duration interval, bool repeats, Callback callback, ClockPtr clock) {
  return std::make_shared<Timer>(Passkey{}, interval, repeats, std::move(callback), std::move(clock));
}

void Timer::invalidate() {
  std::shared_ptr<Callback> callback;
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!valid_) return;
    valid_ = false;
    callback = std::move(callback_);
    loop = loop_.lock();
  }
  if (loop) {
    std::lock_guard<std::mutex> g(loop->s_->m);
    loop->s_->removeTimerLocked(this);
  }
  // The callback goes here, or on the loop's thread if it is running it now.
}

bool Timer::isValid() const {
  std::lock_guard<std::mutex> g(mutex_);
  return valid_;
}

Clock::TimePoint Timer::fireDate() const {
  std::lock_guard<std::mutex> g(mutex_);
  return fireDate_;
}

void Timer::setFireDate(Clock::TimePoint date) {
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard<std::mutex> g(mutex_);
    fireDate_ = date;
    loop = loop_.lock();
  }
  // The loop's own thread is not waiting: its next wait is measured anew.
  if (loop && !loop->isCurrent()) loop->wakeUp();
}

// ---------------------------------------------------------------------------
// FdSource

FdSource::FdSource(const Passkey&, int fd, unsigned events, Callback callback)
    : fd_(fd), events_(events), callback_(std::make_shared<Callback>(std::move(callback))) {}

FdSourcePtr FdSource::create(int fd, unsigned events, Callback callback) {
  return std::make_shared<FdSource>(Passkey{}, fd, events, std::move(callback));
}

void FdSource::setEvents(unsigned events) {
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!valid_) return;
    events_ = events & (kReadable | kWritable);
    loop = loop_.lock();
  }
  if (!loop) return;
  std::lock_guard<std::mutex> g(loop->s_->m);
  auto it = loop->s_->sources.find(id_);
  if (it != loop->s_->sources.end()) loop->s_->syncSource(it->second);
}

unsigned FdSource::events() const {
  std::lock_guard<std::mutex> g(mutex_);
  return events_;
}

void FdSource::invalidate() {
  std::shared_ptr<Callback> callback;
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!valid_) return;
    valid_ = false;
    callback = std::move(callback_);
    loop = loop_.lock();
  }
  if (!loop) return;
  std::lock_guard<std::mutex> g(loop->s_->m);
  auto& s = *loop->s_;
  auto it = s.sources.find(id_);
  if (it == s.sources.end()) return;
  for (int ep : it->second.registeredIn) {
    epoll_event event{};
    // A descriptor closed already has left the set by itself, and its number
    // may be another file's now, watched elsewhere or by another thread: the
    // owner's fault (see the class), reported rather than hidden.
    if (::epoll_ctl(ep, EPOLL_CTL_DEL, fd_, &event) != 0 && (errno == EBADF || errno == ENOENT))
      log("*** RunLoop: descriptor %d was closed before its source was invalidated", fd_);
  }
  s.sourceByFd.erase(fd_);
  s.sources.erase(it);
}

bool FdSource::isValid() const {
  std::lock_guard<std::mutex> g(mutex_);
  return valid_;
}

// ---------------------------------------------------------------------------
// RunLoop

struct RunLoop::Holder {
  std::shared_ptr<RunLoop> loop;
  ~Holder() {
    if (loop) loop->finish();
  }
};

RunLoop::Holder& RunLoop::holder() {
  thread_local Holder h;
  return h;
}

RunLoop::RunLoop(const Passkey&) : s_(std::make_unique<State>()) {}

RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::mainPtr() {
  // Never destroyed: other threads may post to it while the process ends.
  static const NeverDestroyed<std::shared_ptr<RunLoop>> loop([] {
    auto p = std::make_shared<RunLoop>(Passkey{});
    p->s_->isMain = true;
    return p;
  }());
  return *loop;
}

RunLoop& RunLoop::main() { return *mainPtr(); }

std::shared_ptr<RunLoop> RunLoop::currentPtr() {
  if (Thread::isMainThread()) return mainPtr();
  if (!holder().loop) {
    auto loop = std::make_shared<RunLoop>(Passkey{});
    loop->s_->owner = std::this_thread::get_id();
    holder().loop = std::move(loop);
  }
  return holder().loop;
}

RunLoop& RunLoop::current() { return *currentPtr(); }

bool RunLoop::isCurrent() const {
  if (s_->isMain) return Thread::isMainThread();
  std::lock_guard<std::mutex> g(s_->m);
  return s_->owner == std::this_thread::get_id();
}

bool RunLoop::isFinished() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->finished;
}

bool RunLoop::hasWorkDue(std::string_view mode) const {
  std::lock_guard<std::mutex> g(s_->m);
  if (s_->hasPerformFor(mode)) return true;
  for (const auto& e : s_->timers) {
    if (!s_->activeIn(e.modes, mode)) continue;
    std::lock_guard<std::mutex> tg(e.timer->mutex_);
    if (State::isDue(*e.timer, e.timer->clock_->now())) return true;
  }
  return false;
}

std::string RunLoop::currentMode() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->modeStack.empty() ? std::string() : std::string(s_->modeStack.back());
}

std::vector<std::string> RunLoop::allModes() const {
  std::vector<std::string> modes;
  auto add = [&](std::string_view mode) {
    if (mode.empty() || mode == kCommonRunLoopModes) return;
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.emplace_back(mode);
  };
  {
    std::lock_guard<std::mutex> g(s_->m);
    add(kDefaultRunLoopMode);
    for (const auto& mode : s_->commonModes) add(mode);
    for (const auto& [mode, ep] : s_->epolls) add(mode);
    for (const auto& p : s_->performs) add(p.mode);
    for (const auto& t : s_->timers)
      for (const auto& mode : t.modes) add(mode);
    for (const auto& [id, source] : s_->sources)
      for (const auto& mode : source.modes) add(mode);
  }
  std::sort(modes.begin() + 1, modes.end());
  return modes;
}

bool RunLoop::perform(std::function<void()> fn, std::string_view mode) {
  if (!fn) return true;
  {
    std::lock_guard<std::mutex> g(s_->m);
    if (s_->finished) return false;
    s_->performs.push_back({s_->nextPerformSeq++, modeKey(mode), std::move(fn)});
  }
  // One write wakes a sleeping loop; later performs need none until it sleeps again.
  if (s_->waiting.load() && !s_->wakePending.exchange(true)) s_->wake();
  return true;
}

TimerPtr RunLoop::performAfter(Clock::Duration delay, std::function<void()> fn, ClockPtr clock, std::string_view mode) {
  return scheduleTimer(
      delay, false,
      [fn = std::move(fn)](Timer&) {
        if (fn) fn();
      },
      std::move(clock), mode);
}

void RunLoop::addTimer(const TimerPtr& timer, std::string_view mode) {
  if (!timer) return;
  bool dropped = false;
  bool here;
  {
    std::lock_guard<std::mutex> g(s_->m);
    here = s_->isMain ? Thread::isMainThread() : s_->owner == std::this_thread::get_id();
    std::unique_lock<std::mutex> tg(timer->mutex_);
    if (!timer->valid_) return;
    auto owner = timer->loop_.lock();
    if (owner && owner.get() != this) {
      tg.unlock();
      log("*** RunLoop: a timer can only be added to one run loop; ignored");
      return;
    }
    if (s_->finished) {
      dropped = true;
    } else {
      timer->loop_ = weak_from_this();
      auto it = std::find_if(s_->timers.begin(), s_->timers.end(),
                             [&](const State::TimerEntry& e) { return e.timer == timer; });
      if (it == s_->timers.end()) {
        s_->timers.push_back({timer, {}, s_->nextTimerSeq++});
        it = std::prev(s_->timers.end());
        tg.unlock();
        s_->useClock(timer->clock(), +1);
      }
      std::string key = modeKey(mode);
      if (std::find(it->modes.begin(), it->modes.end(), key) == it->modes.end()) it->modes.push_back(std::move(key));
    }
  }
  if (dropped) {
    timer->invalidate();
    return;
  }
  // The loop's own thread is not waiting: its next wait counts the timer.
  if (!here) s_->wake();
}

TimerPtr RunLoop::scheduleTimer(Clock::Duration interval, bool repeats, Timer::Callback callback, ClockPtr clock,
                                std::string_view mode) {
  auto timer = Timer::create(interval, repeats, std::move(callback), std::move(clock));
  addTimer(timer, mode);
  return timer;
}

void RunLoop::addSource(const FdSourcePtr& source, std::string_view mode) {
  if (!source) return;
  bool dropped = false;
  bool here;
  {
    std::lock_guard<std::mutex> g(s_->m);
    here = s_->isMain ? Thread::isMainThread() : s_->owner == std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> sg(source->mutex_);
      if (!source->valid_) return;
      auto owner = source->loop_.lock();
      if (owner && owner.get() != this) {
        log("*** RunLoop: a descriptor source can only be added to one run loop; ignored");
        return;
      }
      if (s_->finished) {
        dropped = true;
      } else if (!owner) {
        auto byFd = s_->sourceByFd.find(source->fd());
        if (byFd != s_->sourceByFd.end()) {
          log("*** RunLoop: descriptor %d is already watched on this run loop; ignored", source->fd());
          return;
        }
        source->loop_ = weak_from_this();
        source->id_ = s_->nextSourceId++;
        s_->sources.emplace(source->id_, State::SourceEntry{source, {}, {}});
        s_->sourceByFd.emplace(source->fd(), source->id_);
      }
    }
    if (!dropped) {
      auto& e = s_->sources.at(source->id_);
      std::string key = modeKey(mode);
      if (std::find(e.modes.begin(), e.modes.end(), key) == e.modes.end()) e.modes.push_back(std::move(key));
      s_->syncSource(e);
    }
  }
  if (dropped) {
    source->invalidate();
    return;
  }
  // The loop's own thread is not waiting: its next wait takes the descriptor
  // as registered now (a transfer adds one for every request it starts).
  if (!here) s_->wake();
}

FdSourcePtr RunLoop::watch(int fd, unsigned events, FdSource::Callback callback, std::string_view mode) {
  auto source = FdSource::create(fd, events, std::move(callback));
  addSource(source, mode);
  return source;
}

void RunLoop::addCommonMode(std::string_view mode) {
  if (mode == kCommonRunLoopModes) return;
  std::lock_guard<std::mutex> g(s_->m);
  if (s_->isCommon(mode)) return;
  s_->commonModes.emplace_back(mode);
  for (const auto& [m, ep] : s_->epolls)
    if (m == mode)
      for (auto& [id, e] : s_->sources) s_->syncRegistration(e, ep.get(), s_->activeIn(e.modes, mode));
}

ObserverToken RunLoop::addObserver(unsigned activities, std::function<void(RunLoopActivity)> fn) {
  auto entry = std::make_shared<LoopObservers::Entry>(s_->observers, activities, std::move(fn));
  s_->observers->add(entry);
  return ObserverToken(std::move(entry));
}

void RunLoop::stop() {
  {
    std::lock_guard<std::mutex> g(s_->m);
    s_->stopRequested = true;
  }
  s_->wake();
}

void RunLoop::wakeUp() { s_->wake(); }

RunResult RunLoop::runMode(std::string_view mode, Clock::Duration timeout) {
  return runMode(mode, Clock::real()->deadlineAfter(timeout), Clock::real());
}

RunResult RunLoop::runMode(std::string_view mode, Clock::TimePoint until, const ClockPtr& clockIn) {
  const ClockPtr& clock = clockIn ? clockIn : Clock::real();
  State& s = *s_;
  int ep;
  {
    std::unique_lock<std::mutex> g(s.m);
    if (s.isMain ? !Thread::isMainThread() : s.owner != std::this_thread::get_id()) {
      g.unlock();
      log("*** RunLoop: runMode called from a thread that does not own the loop; ignored");
      return RunResult::Finished;
    }
    if (s.finished || s.broken) return RunResult::Finished;
    int error = 0;
    ep = s.epollFor(mode, error);
    if (ep < 0) {
      g.unlock();
      State::tellBroken("epoll_create1", error);
      return RunResult::Finished;
    }
    s.modeStack.push_back(mode);
    s.useClock(clock, +1);
  }
  if (s.isMain) detail::Watchdog::mainLoopEnters();
  ScopeExit leave([&] {
    s.observers->notify(RunLoopActivity::Exit);
    {
      std::lock_guard<std::mutex> g(s.m);
      s.modeStack.pop_back();
      s.useClock(clock, -1);
    }
    if (s.isMain) detail::Watchdog::mainLoopLeaves();
  });

  for (;;) {
    auto turn = s.startTurn();
    if (!turn) return RunResult::Stopped;
    bool handled = s.runPerforms(mode, turn->performLimit);
    if (turn->anyTimers) handled |= s.fireDueTimers(mode);

    // When performs or timers ran, look at the descriptors without waiting
    // (so that a loop kept busy still serves them), and return. A look is a
    // system call, and most busy turns follow one closely: it is taken only
    // once kBusyLookInterval has passed since the last, which bounds how long
    // a ready descriptor waits behind a stream of performs.
    if (handled && (!turn->anySources || std::chrono::steady_clock::now() - s.lastDescriptorLook < kBusyLookInterval))
      return RunResult::HandledSource;
    bool lastLook = true;
    int timeoutMs = 0;
    if (!handled) {
      s.observers->notify(RunLoopActivity::BeforeWaiting);
      // The timers as they are now: an observer may have added one.
      timeoutMs = s.waitMilliseconds(mode, *clock, until, true, lastLook);
    }
    auto served = s.serviceDescriptors(ep, mode, timeoutMs);
    if (!served) return RunResult::Finished;
    if (handled || *served) return RunResult::HandledSource;
    if (lastLook) return RunResult::TimedOut;
  }
}

void RunLoop::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(s_->m);
      if (s_->terminated || s_->finished) return;
    }
    if (runMode(kDefaultRunLoopMode, Clock::kForever) == RunResult::Finished) return;
  }
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, Clock::Duration timeout, std::string_view mode) {
  const auto& real = Clock::real();
  const auto deadline = real->deadlineAfter(timeout);
  for (;;) {
    if (predicate()) return true;
    auto now = real->now();
    if (now >= deadline) return false;
    // Short slices, so that state changed by other threads is seen promptly.
    auto slice = std::min(deadline, Clock::addSaturating(now, std::chrono::milliseconds(5)));
    RunResult r = runMode(mode, slice, real);
    if (r == RunResult::Finished) return predicate();
    if (r == RunResult::Stopped) {
      std::lock_guard<std::mutex> g(s_->m);
      if (s_->terminated) return predicate();
    }
  }
}

void detail::setRunLoopEpollFailure(int error) { gEpollFailure.store(error); }

// ---------------------------------------------------------------------------
// Thread support

std::shared_ptr<RunLoop> RunLoop::create() { return std::make_shared<RunLoop>(Passkey{}); }

void RunLoop::adopt(const std::shared_ptr<RunLoop>& loop) {
  {
    std::lock_guard<std::mutex> g(loop->s_->m);
    loop->s_->owner = std::this_thread::get_id();
  }
  holder().loop = loop;
}

void RunLoop::terminate() {
  {
    std::lock_guard<std::mutex> g(s_->m);
    s_->terminated = true;
  }
  s_->wake();
}

void RunLoop::finish() {
  auto& s = *s_;
  std::deque<State::PerformItem> performs;
  std::vector<TimerPtr> timers;
  std::vector<FdSourcePtr> sources;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.finished || s.isMain) return;
    s.finished = true;
    s.terminated = true;
    performs.swap(s.performs);
    for (auto& e : s.timers) timers.push_back(e.timer);
    for (auto& [id, e] : s.sources) sources.push_back(e.source);
  }
  for (auto& t : timers) t->invalidate();
  for (auto& src : sources) src->invalidate();
  performs.clear();  // waiters on these performs hear that they did not run
}

}  // namespace platform
