#pragma once
// The base of every tag: a function call whose work is its side effect. Its
// evaluation runs evaluateTrackingTag() and answers the default value; a
// tag's result is never cached.

#include "tagmanager/TGFunctionCallImplementation.h"
#include "tagmanager/TGTypes.h"

class TGTrackingTag : public TGFunctionCallImplementation {
 public:
  using TGFunctionCallImplementation::TGFunctionCallImplementation;

  TGPValuePtr evaluate(const TGFunctionParameters& parameters) final {
    evaluateTrackingTag(parameters);
    return TGTypes::defaultValue();
  }
  bool isCacheable() const final { return false; }

  /// The tag's work.
  virtual void evaluateTrackingTag(const TGFunctionParameters& parameters) = 0;
};
