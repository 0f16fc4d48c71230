#pragma once
// Notifications by name: post() delivers synchronously, on the poster's
// thread, to every observer whose name and object match, in the order they
// were added; postOnMain() does the same later on the main thread. Observers
// may be added and removed (even the one being called) during delivery; an
// observer removed during a delivery is not called after its removal.
//
//   auto token = NotificationCenter::defaultCenter().addObserver(
//       "KMTileRetrieved", {}, [](const Notification& n) { ... });

#include <functional>
#include <memory>
#include <string>

#include "platform/core/Value.h"
#include "platform/runtime/ObserverToken.h"

namespace platform {

struct Notification {
  std::string name;
  /// The object the notification is about (the poster, or a value such as a key).
  Value object;
  Dictionary userInfo;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  /// Observes notifications named `name` (empty: every name) about `object`
  /// (nil: any object). Objects match by identity (platform::Object) or by
  /// value (everything else); the object is not kept alive by the observer.
  /// An exception thrown by the handler is logged and goes no further.
  [[nodiscard]] ObserverToken addObserver(std::string name, const Value& object, Handler handler);

  void post(const Notification& notification) const;
  void post(std::string name, Value object = {}, Dictionary userInfo = {}) const;
  /// Posts on the main thread through the main queue; returns at once.
  void postOnMain(Notification notification) const;
  void postOnMain(std::string name, Value object = {}, Dictionary userInfo = {}) const;

 private:
  struct Registry;
  static void postTo(const Registry& registry, const Notification& notification);
  std::shared_ptr<Registry> registry_;
};

}  // namespace platform
