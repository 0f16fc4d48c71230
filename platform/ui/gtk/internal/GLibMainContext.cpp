#include "platform/ui/gtk/internal/GLibMainContext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/core/Log.h"
#include "platform/runtime/Thread.h"

namespace platform::detail {

namespace {

unsigned runLoopEvents(gushort events) {
  unsigned e = 0;
  if (events & (G_IO_IN | G_IO_PRI)) e |= FdSource::kReadable;
  if (events & G_IO_OUT) e |= FdSource::kWritable;
  return e;
}

}  // namespace

GLibMainContext::GLibMainContext() : context_(g_main_context_default()) {
  if (!Thread::isMainThread()) {
    log("*** GLibMainContext: made off the main thread; GLib's sources will not run");
    return;
  }
  acquired_ = g_main_context_acquire(context_) != FALSE;
  if (!acquired_) {
    log("*** GLibMainContext: another thread owns GLib's main context; GLib's sources will not run");
    return;
  }
  observer_ = RunLoop::main().addObserver(static_cast<unsigned>(RunLoopActivity::BeforeWaiting),
                                          [this](RunLoopActivity) { beforeWaiting(); });
}

GLibMainContext::~GLibMainContext() {
  observer_.remove();
  if (timer_) timer_->invalidate();
  dropSources();
  if (acquired_) g_main_context_release(context_);
}

void GLibMainContext::dropSources() {
  for (auto& s : sources_) {
    s.source->invalidate();
    ::close(s.duplicate);
  }
  sources_.clear();
}

void GLibMainContext::beforeWaiting() {
  if (busy_) return;
  busy_ = true;
  finishIteration();
  startIteration();
  busy_ = false;
}

void GLibMainContext::iterateNow() {
  if (acquired_) beforeWaiting();
}

void GLibMainContext::finishIteration() {
  if (!started_) return;
  started_ = false;
  if (!fds_.empty()) {
    for (auto& fd : fds_) fd.revents = 0;
    GPollFunc poll = g_main_context_get_poll_func(context_);
    poll(fds_.data(), static_cast<guint>(fds_.size()), 0);
  }
  if (g_main_context_check(context_, maxPriority_, fds_.data(), static_cast<gint>(fds_.size()))) {
    ++dispatches_;
    g_main_context_dispatch(context_);
    // What GLib ran counts as work of this turn: the run loop's runMode()
    // returns after it, as after its own sources.
    RunLoop::main().perform([] {});
  }
}

void GLibMainContext::startIteration() {
  g_main_context_prepare(context_, &maxPriority_);
  gint timeout = -1;
  if (fds_.size() < 8) fds_.resize(8);
  for (;;) {
    gint n = g_main_context_query(context_, maxPriority_, &timeout, fds_.data(), static_cast<gint>(fds_.size()));
    if (n <= static_cast<gint>(fds_.size())) {
      fds_.resize(static_cast<size_t>(n));
      break;
    }
    fds_.resize(static_cast<size_t>(n));
  }
  started_ = true;
  watchDescriptors();

  // GLib's time-out (0 when a source is ready already): a one-shot timer
  // that ends the loop's wait then.
  if (timeout < 0) {
    if (timer_) timer_->invalidate();
    timer_.reset();
  } else {
    auto when = Clock::real()->deadlineAfter(std::chrono::milliseconds(timeout));
    if (timer_ && timer_->isValid()) {
      timer_->setFireDate(when);
    } else {
      timer_ = Timer::create(std::chrono::milliseconds(timeout), false, [](Timer&) {});
      RunLoop::main().addTimer(timer_, kCommonRunLoopModes);
    }
  }
  timeoutMs_ = timeout;
}

void GLibMainContext::watchDescriptors() {
  // The same descriptor may come twice (for different events): watched once, for both.
  std::vector<Watched> wanted;
  for (const auto& fd : fds_) {
    bool merged = false;
    for (auto& w : wanted) {
      if (w.fd == fd.fd) {
        w.events = static_cast<gushort>(w.events | fd.events);
        merged = true;
      }
    }
    if (!merged) wanted.push_back({fd.fd, fd.events});
  }
  bool same = wanted.size() == watched_.size();
  for (size_t i = 0; same && i < wanted.size(); ++i)
    same = wanted[i].fd == watched_[i].fd && wanted[i].events == watched_[i].events;
  if (same) return;
  dropSources();
  // A source watches a duplicate of the descriptor, so that it stays valid
  // until the source is invalidated: a GLib source may close its descriptor
  // when dispatched, and the number may be another file's by the time the
  // set is made anew. Both name the same open file, whose readiness ends the
  // wait either way.
  for (const auto& w : wanted) {
    const int duplicate = ::fcntl(w.fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      log("*** GLibMainContext: GLib's descriptor %d cannot be watched (%s)", w.fd, std::strerror(errno));
      continue;
    }
    auto source = FdSource::create(duplicate, runLoopEvents(w.events), [](int, unsigned) {});
    RunLoop::main().addSource(source, kCommonRunLoopModes);
    sources_.push_back({std::move(source), duplicate});
  }
  watched_ = std::move(wanted);
}

}  // namespace platform::detail
