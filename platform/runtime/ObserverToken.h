#pragma once
// The registration of one observer (of notifications or of a property).
// Destroying the token, or remove(), ends the registration. After remove()
// returns the handler is not called again and is not running on any other
// thread (remove() waits for such a call to end; so never remove while
// holding a lock that the handler takes). Removing from inside the handler
// itself is fine. remove() is harmless when repeated, and after the observed
// object has gone.

#include <memory>

namespace platform {

namespace detail {
class ObserverEntry;
}

class ObserverToken {
 public:
  ObserverToken() = default;
  explicit ObserverToken(std::shared_ptr<detail::ObserverEntry> entry) : entry_(std::move(entry)) {}
  ~ObserverToken() { remove(); }
  ObserverToken(ObserverToken&& other) noexcept = default;
  ObserverToken& operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
      remove();
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;

  void remove();
  /// Still registered.
  bool isActive() const;
  explicit operator bool() const { return isActive(); }

 private:
  std::shared_ptr<detail::ObserverEntry> entry_;
};

}  // namespace platform
