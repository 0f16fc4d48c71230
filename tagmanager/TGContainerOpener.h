#pragma once
// Opening a container and hearing once when it is usable: as soon as a saved
// or network resource is applied (PreferNonDefault), or as soon as it holds a
// resource at most 12 hours old or the network load has ended (PreferFresh);
// at the latest when the time-out ends, with whatever the container holds.
// Openers of one container ID share one open: later ones join the first's
// waiting list, and after it has notified they are told at once.
//
//   auto future = TGContainerOpener::openContainerWithId("KTR-XXXX", manager,
//                                                        TGOpenType::PreferFresh, std::nullopt);
//   auto container = future->get();   // runs the calling thread's run loop meanwhile

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/RunLoop.h"
#include "tagmanager/TGContainer.h"
#include "tagmanager/TGManager.h"

enum class TGOpenType : int32_t { PreferNonDefault = 0, PreferFresh = 1 };

class TGContainerOpenerNotifier {
 public:
  virtual ~TGContainerOpenerNotifier() = default;
  /// The container, or nil when none could be opened.
  virtual void containerAvailable(const std::shared_ptr<TGContainer>& container) = 0;
};

class TGContainerFuture {
 public:
  virtual ~TGContainerFuture() = default;
  /// The container once notified (nil included), running the calling
  /// thread's run loop 0.1 s at a time until then.
  virtual std::shared_ptr<TGContainer> get() = 0;
  virtual bool isDone() const = 0;
};

class TGContainerFutureImpl final : public TGContainerFuture {
 public:
  std::shared_ptr<TGContainer> get() override;
  bool isDone() const override;
  void setContainer(std::shared_ptr<TGContainer> container);

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::shared_ptr<TGContainer> container_;
};

class TGFutureNotifier final : public TGContainerOpenerNotifier {
 public:
  explicit TGFutureNotifier(std::shared_ptr<TGContainerFutureImpl> future) : future_(std::move(future)) {}
  void containerAvailable(const std::shared_ptr<TGContainer>& container) override { future_->setContainer(container); }

 private:
  std::shared_ptr<TGContainerFutureImpl> future_;
};

class TGContainerOpener final : public std::enable_shared_from_this<TGContainerOpener> {
 public:
  static constexpr double defaultTimeout() { return 2.0; }

  /// A future of the container; nil (after an error line) without an ID or a manager.
  static std::shared_ptr<TGContainerFuture> openContainerWithId(const std::optional<std::string>& containerId,
                                                                const std::shared_ptr<TGManager>& tagManager,
                                                                TGOpenType openType, std::optional<double> timeout);
  /// The notifier hears once; nothing happens (after an error line) without an ID, manager or notifier.
  static void openContainerWithId(const std::optional<std::string>& containerId,
                                  const std::shared_ptr<TGManager>& tagManager, TGOpenType openType,
                                  std::optional<double> timeout,
                                  const std::shared_ptr<TGContainerOpenerNotifier>& notifier);

  /// Seconds; nothing gives 2 s, 100 s or more warns and is kept.
  TGContainerOpener(std::string containerId, std::shared_ptr<TGManager> tagManager, std::optional<double> timeout,
                    std::shared_ptr<TGContainerOpenerNotifier> notifier);

  void openWithRefreshType(TGRefreshType refreshType);
  /// Notifies every waiting notifier of the ID, once for all.
  void callNotifiers(const std::shared_ptr<TGContainer>& container);

  double timeout() const { return timeout_; }
  const std::string& containerId() const { return containerId_; }
  std::shared_ptr<TGContainer> container() const;

 private:
  const std::shared_ptr<TGManager> tagManager_;
  const std::string containerId_;
  const double timeout_;
  mutable std::mutex mutex_;
  bool haveNotified_ = false;
  std::shared_ptr<TGContainerOpenerNotifier> notifier_;
  std::shared_ptr<TGContainer> container_;
};

/// Notifies after any successful refresh, and after a failed network one.
class TGWaitForNonDefaultRefresh final : public TGContainerCallback {
 public:
  explicit TGWaitForNonDefaultRefresh(std::shared_ptr<TGContainerOpener> opener)
      : containerOpener_(std::move(opener)) {}
  void containerRefreshBegin(const std::shared_ptr<TGContainer>&, TGRefreshType) override {}
  void containerRefreshSuccess(const std::shared_ptr<TGContainer>& container, TGRefreshType refreshType) override;
  void containerRefreshFailure(const std::shared_ptr<TGContainer>& container, TGRefreshFailure failure,
                               TGRefreshType refreshType) override;

 private:
  std::shared_ptr<TGContainerOpener> containerOpener_;
};

/// Notifies once the container holds a resource newer than the limit, or the network load has ended.
class TGWaitForFresh final : public TGContainerCallback {
 public:
  TGWaitForFresh(std::shared_ptr<TGContainerOpener> opener, double oldestTimeToBeFresh)
      : containerOpener_(std::move(opener)), oldestTimeToBeFresh_(oldestTimeToBeFresh) {}
  void containerRefreshBegin(const std::shared_ptr<TGContainer>&, TGRefreshType) override {}
  void containerRefreshSuccess(const std::shared_ptr<TGContainer>& container, TGRefreshType refreshType) override;
  void containerRefreshFailure(const std::shared_ptr<TGContainer>& container, TGRefreshFailure failure,
                               TGRefreshType refreshType) override;
  bool isFresh(const std::shared_ptr<TGContainer>& container) const;
  double oldestTimeToBeFresh() const { return oldestTimeToBeFresh_; }

 private:
  std::shared_ptr<TGContainerOpener> containerOpener_;
  const double oldestTimeToBeFresh_;
};
