/*
 * Answers whether a network target can be reached by reading its flag word, and can watch that
 * word for changes. The factories wrap a platform target in a shared monitor, and each question
 * takes a fresh reading and tests its bits. While watching, the platform calls
 * reachabilityChanged() on the serial queue, which picks a block by the same rule as isReachable()
 * and then posts the notification. Where both locks are needed, notifierMutex_ is taken before
 * mutex_, and mutex_ is never held while a block runs.
 */
#include "http/Reachability/Reachability.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/runtime/NotificationCenter.h"
#include "platform/system/Bundle.h"

using platform::NetworkReachability;

platform::ClassInfo& Reachability::staticClassInfo() {
  static platform::ClassInfo info("Reachability", &platform::Object::staticClassInfo());
  return info;
}

namespace {

// A missing target reads as unreadable flags, so the questions answer false rather than
// dereference null.
std::optional<uint32_t> readFlags(const std::shared_ptr<NetworkReachability>& ref) {
  return ref ? ref->flags() : std::nullopt;
}

// True only when all of the given bits are set, so a negated call with two bits still passes when
// just one of them is set.
bool has(uint32_t flags, uint32_t bits) { return (flags & bits) == bits; }

std::shared_ptr<Reachability> monitorOf(std::shared_ptr<NetworkReachability> ref) {
  if (!ref) return nullptr;
  return std::make_shared<Reachability>(std::move(ref));
}

// Takes the address in host order and swaps it to network order. The rest of the structure is
// zeroed, so the port is 0.
std::shared_ptr<Reachability> monitorOfIPv4(uint32_t hostOrderAddress) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(hostOrderAddress);
  return Reachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

std::shared_ptr<Reachability> Reachability::reachabilityWithHostname(std::string_view hostname) {
  return monitorOf(NetworkReachability::createWithName(hostname));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(const sockaddr* address) {
  if (!address) return nullptr;
  return monitorOf(NetworkReachability::createWithAddress(address));
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() { return monitorOfIPv4(0); }

std::shared_ptr<Reachability> Reachability::reachabilityForLocalWiFi() {
  // 0xA9 is 169 and 0xFE is 254; the low 16 bits are zero.
  return monitorOfIPv4(0xA9FE0000u);  // 169.254.0.0
}

// The monitor must be owned by a shared_ptr, as monitorOf() arranges, because sharedSelf() relies
// on shared_from_this().
Reachability::Reachability(std::shared_ptr<NetworkReachability> reachabilityRef)
    : reachabilityRef_(std::move(reachabilityRef)),
      reachabilitySerialQueue_(platform::DispatchQueue::serial("com.quorvane.reachability")) {}

// stopNotifier() takes mutex_ itself, so it has to run before the lock here; the mutex is not
// recursive.
Reachability::~Reachability() {
  stopNotifier();
  std::lock_guard<std::mutex> g(mutex_);
  reachableBlock_ = nullptr;
  unreachableBlock_ = nullptr;
}

std::shared_ptr<Reachability> Reachability::sharedSelf() {
  return std::static_pointer_cast<Reachability>(shared_from_this());
}

// ---------------------------------------------------------------------------
// Watching

bool Reachability::startNotifier() {
  // Held for the whole start, so two threads cannot both install a callback and a stop cannot slip
  // in halfway.
  std::lock_guard<std::mutex> notifier(notifierMutex_);
  if (reachabilityObject()) return true;  // already running
  if (!reachabilityRef_) return false;
  // The platform's callback does not keep the monitor alive: the monitor keeps itself.
  std::weak_ptr<Reachability> weak = sharedSelf();
  // A strong capture would form a cycle through reachabilityRef_. The locked pointer keeps the
  // monitor alive for the length of one report.
  reachabilityRef_->setCallback([weak](NetworkReachability&, uint32_t flags) {
    if (auto monitor = weak.lock()) monitor->reachabilityChanged(flags);
  });
  // The callback is in place before the queue is set, so the first change delivered finds a
  // handler. If the queue is refused, the callback is taken out again and the monitor stays
  // stopped.
  if (!reachabilityRef_->setDispatchQueue(reachabilitySerialQueue_)) {
    reachabilityRef_->setCallback({});
    return false;
  }
  std::lock_guard<std::mutex> g(mutex_);
  reachabilityObject_ = sharedSelf();
  return true;
}

// Does no harm when the notifier is not running. Dropping the last reference runs the destructor,
// which calls this method again and locks both mutexes, so that must not happen while they are
// held here. A caller without its own reference must not use the monitor afterwards.
void Reachability::stopNotifier() {
  std::shared_ptr<Reachability> last;  // the self-reference may be the last one: it goes after the locks
  std::lock_guard<std::mutex> notifier(notifierMutex_);
  if (reachabilityRef_) {
    reachabilityRef_->setCallback({});
    reachabilityRef_->setDispatchQueue(nullptr);
  }
  std::lock_guard<std::mutex> g(mutex_);
  last = std::move(reachabilityObject_);
}

std::shared_ptr<Reachability> Reachability::reachabilityObject() const {
  std::lock_guard<std::mutex> g(mutex_);
  return reachabilityObject_;
}

// Judges the flags it was given instead of reading them again. The block is a copy taken under the
// lock and called outside it, so it may use the monitor's getters and setters.
void Reachability::reachabilityChanged(uint32_t flags) {
  Block block = isReachableWithFlags(flags) ? reachableBlock() : unreachableBlock();
  if (block) block(*this);
  // The notification holds the monitor until it is posted.
  platform::NotificationCenter::defaultCenter().postOnMain(std::string(kReachabilityChangedNotification),
                                                           platform::Value(sharedSelf()));
}

// ---------------------------------------------------------------------------
// Questions

bool Reachability::isReachableWithFlags(uint32_t flags) const {
  // The link is ruled out only when it is both transient and in need of a connection. Reachable
  // with connection required alone still counts as reachable; adding the transient bit makes it
  // false.
  bool reachable = has(flags, platform::kReachabilityReachable) &&
                   !has(flags, platform::kReachabilityTransientConnection | platform::kReachabilityConnectionRequired);
  if (has(flags, platform::kReachabilityIsWWAN)) return reachable && reachableOnWWAN();
  return reachable;
}

bool Reachability::isReachable() const {
  auto flags = readFlags(reachabilityRef_);
  return flags && isReachableWithFlags(*flags);
}

// Looks at the raw bits and ignores reachableOnWWAN(). With that set to false, this can be true
// while isReachable() is false.
bool Reachability::isReachableViaWWAN() const {
  auto flags = readFlags(reachabilityRef_);
  return flags && has(*flags, platform::kReachabilityReachable | platform::kReachabilityIsWWAN);
}

bool Reachability::isReachableViaWiFi() const {
  auto flags = readFlags(reachabilityRef_);
  return flags && has(*flags, platform::kReachabilityReachable) && !has(*flags, platform::kReachabilityIsWWAN);
}

bool Reachability::connectionRequired() const {
  auto flags = readFlags(reachabilityRef_);
  return flags && has(*flags, platform::kReachabilityConnectionRequired);
}

bool Reachability::isConnectionOnDemand() const {
  auto flags = readFlags(reachabilityRef_);
  // Either of the two bits is enough here, so this tests for a non-zero result instead of using
  // has(), which would want both.
  return flags && has(*flags, platform::kReachabilityConnectionRequired) &&
         (*flags & (platform::kReachabilityConnectionOnTraffic | platform::kReachabilityConnectionOnDemand)) != 0;
}

bool Reachability::isInterventionRequired() const {
  auto flags = readFlags(reachabilityRef_);
  return flags && has(*flags, platform::kReachabilityConnectionRequired | platform::kReachabilityInterventionRequired);
}

// Goes through isReachableWithFlags(), so a mobile link gives NotReachable when reachableOnWWAN()
// is false, unlike isReachableViaWWAN().
ReachabilityStatus Reachability::currentReachabilityStatus() const {
  // One reading answers all three questions.
  auto flags = readFlags(reachabilityRef_);
  if (!flags || !isReachableWithFlags(*flags)) return ReachabilityStatus::NotReachable;
  return has(*flags, platform::kReachabilityIsWWAN) ? ReachabilityStatus::ViaWWAN : ReachabilityStatus::ViaWiFi;
}

// A result of 0 can also be a real reading with no bits set; the two cases look the same to the
// caller.
uint32_t Reachability::reachabilityFlags() const { return readFlags(reachabilityRef_).value_or(0); }

std::string Reachability::currentReachabilityString() const {
  std::string_view key;
  switch (currentReachabilityStatus()) {
    case ReachabilityStatus::ViaWWAN: key = "Cellular"; break;
    case ReachabilityStatus::ViaWiFi: key = "WiFi"; break;
    case ReachabilityStatus::NotReachable: key = "No Connection"; break;
  }
  auto bundle = platform::Bundle::mainBundle();
  // Without a main bundle the key itself is returned, untranslated.
  return bundle ? bundle->localizedString(key, "") : std::string(key);
}

// The text is always ten characters, with each flag at a fixed position. Reachable and direct
// alone give "-R ------d".
std::string Reachability::flagsText(uint32_t flags) {
  auto bit = [&](uint32_t b, char c) { return (flags & b) ? c : '-'; };
  std::string text;
  text += bit(platform::kReachabilityIsWWAN, 'W');
  text += bit(platform::kReachabilityReachable, 'R');
  text += ' ';
  text += bit(platform::kReachabilityConnectionRequired, 'c');
  text += bit(platform::kReachabilityTransientConnection, 't');
  text += bit(platform::kReachabilityInterventionRequired, 'i');
  text += bit(platform::kReachabilityConnectionOnTraffic, 'C');
  text += bit(platform::kReachabilityConnectionOnDemand, 'D');
  text += bit(platform::kReachabilityIsLocalAddress, 'l');
  text += bit(platform::kReachabilityIsDirect, 'd');
  return text;
}

std::string Reachability::currentReachabilityFlags() const { return flagsText(reachabilityFlags()); }

std::string Reachability::description() const {
  // Room for "0x", 16 hex digits and the terminator, 19 bytes in all for a 64-bit address.
  char address[32];
  std::snprintf(address, sizeof address, "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  return "<" + className() + ": " + address + " (" + currentReachabilityFlags() + ")>";
}

// ---------------------------------------------------------------------------
// Properties

bool Reachability::reachableOnWWAN() const {
  std::lock_guard<std::mutex> g(mutex_);
  return reachableOnWWAN_;
}
void Reachability::setReachableOnWWAN(bool reachable) {
  std::lock_guard<std::mutex> g(mutex_);
  reachableOnWWAN_ = reachable;
}
// Returns a copy, so the caller can run the block after the lock is released, even if another
// thread replaces it meanwhile.
Reachability::Block Reachability::reachableBlock() const {
  std::lock_guard<std::mutex> g(mutex_);
  return reachableBlock_;
}
void Reachability::setReachableBlock(Block block) {
  std::lock_guard<std::mutex> g(mutex_);
  reachableBlock_ = std::move(block);
}
Reachability::Block Reachability::unreachableBlock() const {
  std::lock_guard<std::mutex> g(mutex_);
  return unreachableBlock_;
}
// An empty block turns the call off; the notification is still posted. A report that has already
// copied the old block still runs it.
void Reachability::setUnreachableBlock(Block block) {
  std::lock_guard<std::mutex> g(mutex_);
  unreachableBlock_ = std::move(block);
}
