#pragma once
// The custom function call "_func": a container's tag or macro that calls
// code of the host application by name.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "tagmanager/TGFunctionCallImplementation.h"

/// The host's side of custom calls (the container's tag or macro handler).
class TGCustomEvaluator {
 public:
  virtual ~TGCustomEvaluator() = default;
  /// The call's name and its parameters (plain objects); the result is a plain object.
  virtual platform::Value evaluate(std::string_view name, const platform::Dictionary& parameters) = 0;
};

/// Calls the evaluator with the text of "function_call_macro_name" and the
/// map in "additional_params"; answers its result as a value. Never cached.
/// Whatever the host's code raises is logged ("Custom macro/tag %@ threw
/// exception %@") and gives the default value; so does a missing evaluator.
class TGCustomFunctionCall : public TGFunctionCallImplementation {
 public:
  explicit TGCustomFunctionCall(std::shared_ptr<TGCustomEvaluator> evaluator);

  static constexpr std::string_view functionId() { return "_func"; }
  static constexpr std::string_view functionCallNameKey() { return "function_call_macro_name"; }
  static constexpr std::string_view additionalParametersKey() { return "additional_params"; }

  std::shared_ptr<TGCustomEvaluator> functionCallEvaluator() const;
  void setFunctionCallEvaluator(std::shared_ptr<TGCustomEvaluator> evaluator);

  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return false; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TGCustomEvaluator> evaluator_;
};
