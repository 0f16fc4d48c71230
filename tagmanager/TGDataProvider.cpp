#include "tagmanager/TGDataProvider.h"

#include <utility>

#include "platform/runtime/NotificationCenter.h"
#include "platform/store/Predicate.h"
#include "platform/ui/Application.h"
#include "tagmanager/TGDispatchUtil.h"
#include "tagmanager/TGModel.h"

using platform::ErrorPtr;
using platform::Value;

struct TGDataProvider::Passkey {};

TGDataProvider::TGDataProvider(const Passkey&, platform::ClockPtr clock) : clock_(std::move(clock)) {}

std::shared_ptr<TGDataProvider> TGDataProvider::create(platform::ClockPtr clock, std::string fileName) {
  if (!clock) clock = platform::Clock::real();
  auto store = std::make_shared<TGDataProvider>(Passkey{}, std::move(clock));
  std::weak_ptr<TGDataProvider> weak = store;
  auto onExit = [weak](const platform::Notification&) {
    if (auto self = weak.lock()) self->onExit();
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  store->resignActiveToken_ =
      center.addObserver(std::string(platform::kApplicationWillResignActiveNotification), {}, onExit);
  store->terminateToken_ = center.addObserver(std::string(platform::kApplicationWillTerminateNotification), {}, onExit);
  store->perform([fileName = std::move(fileName)](TGDataProvider& self) {
    if (std::optional<std::string> path = TGDispatchUtil::databaseFullPath(fileName))
      self.context_ = TGModel::contextWithURL(*path);
    // The dispatcher's first attempt looks for hits; the first fetch corrects the flag.
    self.hasHits_.set(true);
  });
  return store;
}

TGDataProvider::~TGDataProvider() = default;

void TGDataProvider::perform(std::function<void(TGDataProvider&)> step, bool wait) {
  TGDispatchUtil::background(
      [self = shared_from_this(), step = std::move(step)] {
        try {
          step(*self);
        } catch (...) {
          // A failing store step ends here; the next one starts afresh.
        }
      },
      wait);
}

// MARK: - Operations

// Hits added from other threads while their block still waits, with nothing
// queued on the tag-manager thread behind it, join that block: they are
// stored in the order added and saved together.
struct TGDataProvider::PendingHits {
  std::vector<std::string> urls;
  uint64_t ticket = 0;  // the block's place in the thread's queue
};

void TGDataProvider::addHitWithURLString(std::string url) {
  if (TGDispatchUtil::thread()->isCurrent()) {
    perform([url = std::move(url)](TGDataProvider& self) {
      if (self.insertHit(url)) self.save();
    });
    return;
  }
  std::lock_guard lock(pendingMutex_);
  if (pending_ && TGDispatchUtil::queued() == pending_->ticket) {
    pending_->urls.push_back(std::move(url));
    return;
  }
  auto hits = std::make_shared<PendingHits>();
  hits->urls.push_back(std::move(url));
  pending_ = hits;
  hits->ticket = TGDispatchUtil::enqueue([self = shared_from_this(), hits] {
    std::vector<std::string> urls;
    {
      std::lock_guard lock(self->pendingMutex_);
      urls.swap(hits->urls);
      if (self->pending_ == hits) self->pending_ = nullptr;
    }
    // Each hit, and the save, fails on its own as a step of its own would (perform).
    bool inserted = false;
    for (const std::string& url : urls) {
      try {
        inserted = self->insertHit(url) || inserted;
      } catch (...) {
      }
    }
    try {
      if (inserted) self->save();
    } catch (...) {
    }
  });
}

bool TGDataProvider::insertHit(const std::string& url) {
  if (!context_) return false;
  platform::ManagedObjectPtr hit = context_->insertNewObject(TGModel::kEntityName);
  if (!hit) return false;
  if (!hit->setValue(Value(url), TGModel::kDispatchURL) || !hit->setValue(Value(clock_->date()), TGModel::kTimestamp)) {
    context_->deleteObject(hit);
    return false;
  }
  ++insertedSinceSave_;
  return true;
}

void TGDataProvider::fetch(const platform::FetchRequest& request, const FetchCompletion& completion) {
  std::optional<Hits> hits;
  if (context_) hits = context_->executeFetchRequest(request);
  hasHits_.set(hits && !hits->empty());
  if (completion) completion(hits);
}

void TGDataProvider::fetchHitsWithLimit(uint64_t limit, FetchCompletion completion) {
  perform([limit, completion = std::move(completion)](TGDataProvider& self) {
    self.fetch(TGModel::requestHitsWithLimit(limit), completion);
  });
}

void TGDataProvider::fetchNotRecentlyAttemptedHitsWithLimit(uint64_t limit, FetchCompletion completion) {
  perform([limit, completion = std::move(completion)](TGDataProvider& self) {
    const platform::Date before = self.clock_->date().addingSeconds(-kRetryInterval);
    self.fetch(TGModel::requestHitsWithLimit(limit, before), completion);
  });
}

bool TGDataProvider::isLive(const platform::ManagedObjectPtr& hit) const {
  return hit && context_ && !hit->isDeleted() && hit->managedObjectContext() == context_;
}

void TGDataProvider::updateFailedHits(Hits hits) {
  perform([hits = std::move(hits)](TGDataProvider& self) {
    const Value now(self.clock_->date());
    for (const platform::ManagedObjectPtr& hit : hits) {
      if (!self.isLive(hit)) continue;
      if (hit->valueForKey(TGModel::kDispatchTime).isNil()) (void)hit->setValue(now, TGModel::kDispatchTime);
      (void)hit->setValue(now, TGModel::kLastDispatchTime);
    }
    self.save();
  });
}

void TGDataProvider::deleteHits(Hits hits) {
  perform([hits = std::move(hits)](TGDataProvider& self) {
    for (const platform::ManagedObjectPtr& hit : hits)
      if (self.isLive(hit)) self.context_->deleteObject(hit);
    self.save();
  });
}

void TGDataProvider::onExit() {
  perform([](TGDataProvider& self) { self.save(); }, /*wait=*/true);
}

// MARK: - Steps

void TGDataProvider::save() {
  if (!context_ || !context_->hasChanges()) return;
  deleteExcessHits(nullptr);
  if (context_->save()) insertedSinceSave_ = 0;
  // Whether there is a hit at all: one row read instead of a count of all.
  platform::FetchRequest any{
      .entityName = std::string(TGModel::kEntityName), .fetchLimit = 1, .includesPropertyValues = false};
  if (std::optional<Hits> hits = context_->executeFetchRequest(any)) hasHits_.set(!hits->empty());
}

bool TGDataProvider::deleteExcessHits(ErrorPtr* error) {
  if (!context_) return false;
  bool ok = true;
  const double maxAge = maxHitAge();
  if (maxAge != 0) {
    // Kept in the order of their age: the store then walks the index of the
    // times from the oldest and stops at the first young hit, where the
    // order of the keys would read every row.
    platform::FetchRequest old = TGModel::requestHitsWithLimit(0);
    old.predicate = platform::Predicate::predicateWithFormat(
        "%K <= %@", {Value(TGModel::kTimestamp), Value(clock_->date().addingSeconds(-maxAge))});
    ok = deleteRequest(*context_, old, error) && ok;
  }
  const uint64_t maxCount = maxHitCount();
  if (maxCount != 0) {
    // The saved hits and those inserted since bound the count from above
    // (unsaved deletions only lower it); the unsaved changes are counted
    // hit by hit only when that bound passes the limit.
    platform::FetchRequest saved{.entityName = std::string(TGModel::kEntityName), .includesPendingChanges = false};
    std::optional<uint64_t> stored = context_->countForFetchRequest(saved, error);
    if (!stored) return false;
    if (*stored + insertedSinceSave_ <= maxCount) return ok;
    std::optional<uint64_t> count = hitCount(*context_, error);
    if (!count) return false;
    if (*count > maxCount) ok = deleteRequest(*context_, TGModel::requestHitsWithLimit(*count - maxCount), error) && ok;
  }
  return ok;
}

std::optional<uint64_t> TGDataProvider::hitCount(platform::ManagedObjectContext& context, ErrorPtr* error) {
  platform::FetchRequest all{.entityName = std::string(TGModel::kEntityName)};
  return context.countForFetchRequest(all, error);
}

bool TGDataProvider::deleteRequest(platform::ManagedObjectContext& context, const platform::FetchRequest& request,
                                   ErrorPtr* error) {
  platform::FetchRequest withoutValues = request;
  withoutValues.includesPropertyValues = false;
  std::optional<Hits> hits = context.executeFetchRequest(withoutValues, error);
  if (!hits) return false;
  for (const platform::ManagedObjectPtr& hit : *hits) context.deleteObject(hit);
  return true;
}
