#pragma once
// An object that the JSON writer can write: it answers a value (dictionary,
// array, text, number or null) that is written in its place.
//
//   class Trail : public platform::Object, public JsonProxy {
//     platform::Value proxyForJson() const override { return platform::Dictionary{{"id", id_}}; }
//   };

#include "platform/core/Value.h"

class JsonProxy {
 public:
  /// How many proxies may stand in for one another before a value is refused
  /// as one that cannot be written (a proxy that answers itself never ends).
  static constexpr int kMaxChain = 32;

  virtual ~JsonProxy() = default;
  virtual platform::Value proxyForJson() const = 0;
};
