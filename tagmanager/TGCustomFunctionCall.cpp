/*
 * Turns a "_func" call into one call of the host's evaluator and its answer back into a tag
 * manager value. The name and the argument map are read from the parameters first; then the
 * evaluator is copied under the mutex and called with the mutex released, so its code may itself
 * read or replace the evaluator.
 */
#include "tagmanager/TGCustomFunctionCall.h"

#include <utility>

#include "platform/core/Format.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/internal/TGExceptionDescription.h"

TGCustomFunctionCall::TGCustomFunctionCall(std::shared_ptr<TGCustomEvaluator> evaluator)
    : TGFunctionCallImplementation(std::string(functionId()), {std::string(functionCallNameKey())}),
      evaluator_(std::move(evaluator)) {}

std::shared_ptr<TGCustomEvaluator> TGCustomFunctionCall::functionCallEvaluator() const {
  std::lock_guard lock(mutex_);
  return evaluator_;
}

void TGCustomFunctionCall::setFunctionCallEvaluator(std::shared_ptr<TGCustomEvaluator> evaluator) {
  std::lock_guard lock(mutex_);
  evaluator_ = std::move(evaluator);
}

TGPValuePtr TGCustomFunctionCall::evaluate(const TGFunctionParameters& parameters) {
  std::string name;
  if (auto it = parameters.find(functionCallNameKey()); it != parameters.end())
    name = TGTypes::valueToString(it->second.get()).stringView();
  platform::Dictionary callParameters;
  if (auto it = parameters.find(additionalParametersKey()); it != parameters.end()) {
    // Absent additional parameters leave an empty map and the call goes on; present ones that are
    // no map end it here, before the evaluator runs.
    platform::Value additional = TGTypes::valueToObject(it->second.get());
    if (!additional.isDictionary()) {
      TGLog::warning("FunctionCallMacro: expected additional_params to be a map.");
      return TGTypes::defaultValue();
    }
    callParameters = *additional.asDictionary();
  }
  try {
    // This copy keeps the evaluator alive until the call returns, even when it is replaced
    // meanwhile.
    std::shared_ptr<TGCustomEvaluator> evaluator = functionCallEvaluator();
    platform::Value result = evaluator ? evaluator->evaluate(name, callParameters) : platform::Value();
    return TGTypes::objectToValue(result);
  } catch (...) {
    TGLog::warning(platform::format("Custom macro/tag %@ threw exception %@", name,
                                    TGExceptionDescription(std::current_exception())));
    return TGTypes::defaultValue();
  }
}
