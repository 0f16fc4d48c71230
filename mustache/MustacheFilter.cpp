/*
 * Wraps plain functions as filter values. The single-argument wrapper calls its block directly,
 * while the variadic one gathers arguments through filterByCurryingArgument and calls its block
 * when transformedValue supplies the last. With f(1, 2, 3), two curryings give filters holding [1]
 * and [1, 2], then the block receives [1, 2, 3].
 */
#include "mustache/MustacheFilter.h"

#include "mustache/MustacheError.h"

using platform::Value;

platform::ClassInfo& MustacheBlockFilter::staticClassInfo() {
  static platform::ClassInfo info("MustacheBlockFilter", &platform::Object::staticClassInfo());
  return info;
}

platform::ClassInfo& MustacheBlockVariadicFilter::staticClassInfo() {
  static platform::ClassInfo info("MustacheBlockVariadicFilter", &platform::Object::staticClassInfo());
  return info;
}

Value MustacheFilter::filterWithBlock(Block block) {
  // Refused here because calling an empty std::function would throw std::bad_function_call later,
  // when the filter is applied.
  if (!block)
    throw platform::NamedException(std::string(NSInvalidArgumentException), "Can't build a filter with a nil block.");
  return Value(std::make_shared<MustacheBlockFilter>(std::move(block)));
}

Value MustacheFilter::variadicFilterWithBlock(VariadicBlock block) {
  if (!block)
    throw platform::NamedException(std::string(NSInvalidArgumentException), "Can't build a filter with a nil block.");
  return Value(std::make_shared<MustacheBlockVariadicFilter>(std::move(block), std::vector<Value>{}));
}

namespace {
Value orNull(const Value& v) { return v.isNil() ? Value::null() : v; }
}  // namespace

Value MustacheBlockVariadicFilter::transformedValue(const Value& object) {
  std::vector<Value> arguments = arguments_;
  arguments.push_back(orNull(object));
  return block_(platform::Array(std::move(arguments)));
}

std::optional<Value> MustacheBlockVariadicFilter::filterByCurryingArgument(const Value& argument) {
  // Extends a copy and leaves this filter as it was, so it can be applied again without arguments
  // left over from an earlier call.
  std::vector<Value> arguments = arguments_;
  arguments.push_back(orNull(argument));
  return Value(std::make_shared<MustacheBlockVariadicFilter>(block_, std::move(arguments)));
}
