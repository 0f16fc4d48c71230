#include "analytics/ANL.h"

#include "analytics/ANLUsageTracker.h"
#include "platform/core/NeverDestroyed.h"

struct ANL::Passkey {};

ANL::ANL(const Passkey&) : logger_(std::make_shared<ANLDefaultLogger>()) {}

const std::shared_ptr<ANL>& ANL::sharedInstance() {
  static platform::NeverDestroyed<std::shared_ptr<ANL>> instance(std::make_shared<ANL>(Passkey{}));
  return *instance;
}

std::shared_ptr<ANLLogger> ANL::sharedLogger() { return sharedInstance()->logger(); }

const platform::ThreadPtr& ANL::thread() {
  static platform::NeverDestroyed<platform::ThreadPtr> thread(platform::Thread::start("ANLThread"));
  return *thread;
}

std::shared_ptr<ANLLogger> ANL::logger() const { return logger_.load(); }

void ANL::setLogger(std::shared_ptr<ANLLogger> logger) {
  std::lock_guard lock(mutex_);
  if (logger_.load() == logger) return;
  ANLUsageTracker::trackAction("setLogger:");
  logger_.store(std::move(logger));
}

std::shared_ptr<ANLTracker> ANL::defaultTracker() {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("defaultTracker");
  return defaultTracker_;
}

std::shared_ptr<ANLTracker> ANL::gai_defaultTracker() {
  std::lock_guard lock(mutex_);
  return defaultTracker_;
}

void ANL::setDefaultTracker(std::shared_ptr<ANLTracker> tracker) {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("setDefaultTracker:");
  defaultTracker_ = std::move(tracker);
}

void ANL::dispatch() {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("dispatch");
}
