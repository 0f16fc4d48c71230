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
  virtual ~JsonProxy() = default;
  virtual platform::Value proxyForJson() const = 0;
};
