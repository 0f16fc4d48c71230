#pragma once
// A tracker as its callers see it: the persistent fields of one analytics
// property, and the hits sent through it.
//
//   tracker->set(kANLScreenName, "Kart");
//   tracker->send(ANLDictionaryBuilder::createScreenView().build());

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

class ANLTracker {
 public:
  virtual ~ANLTracker() = default;

  /// Sets one of the tracker's fields (nil stores the null object, which
  /// hides the field's default).
  virtual void set(std::string_view field, platform::Value value) = 0;
  /// The field's value when it is text.
  virtual std::optional<std::string> get(std::string_view field) = 0;
  /// Lays the hit's fields over the tracker's and queues the hit.
  virtual void send(const platform::Dictionary& parameters) = 0;
  virtual std::string name() const = 0;
  virtual bool allowIDFACollection() const = 0;
  virtual void setAllowIDFACollection(bool allow) = 0;

  /// The library's own entry points: set() and send() without recording a
  /// usage code (used by tracked screens and the uncaught-exception handler).
  virtual void gai_set(std::string_view field, platform::Value value) = 0;
  virtual void gai_send(const platform::Dictionary& parameters) = 0;
};
