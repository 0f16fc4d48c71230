#pragma once
// Filters: objects that transform a value, as in {{uppercase(name)}}. A
// filter that can be curried consumes one argument at a time, as in f(x, y).

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/Object.h"

class MustacheFilter {
 public:
  virtual ~MustacheFilter() = default;
  /// The base filter returns its argument unchanged.
  virtual platform::Value transformedValue(const platform::Value& object) { return object; }
  /// A new filter that has consumed the argument, or nothing when the filter does not curry.
  virtual std::optional<platform::Value> filterByCurryingArgument(const platform::Value& /*argument*/) {
    return std::nullopt;
  }

  using Block = std::function<platform::Value(const platform::Value& value)>;
  using VariadicBlock = std::function<platform::Value(const platform::Array& arguments)>;

  /// Raise NSInvalidArgumentException for an empty block.
  static platform::Value filterWithBlock(Block block);
  static platform::Value variadicFilterWithBlock(VariadicBlock block);
};

class MustacheBlockFilter final : public platform::Object, public MustacheFilter {
  PLATFORM_OBJECT(MustacheBlockFilter)

 public:
  explicit MustacheBlockFilter(Block block) : block_(std::move(block)) {}
  platform::Value transformedValue(const platform::Value& object) override { return block_(object); }

 private:
  Block block_;
};

/// Collects its arguments (nil kept as null) and calls the block with all of them.
class MustacheBlockVariadicFilter final : public platform::Object, public MustacheFilter {
  PLATFORM_OBJECT(MustacheBlockVariadicFilter)

 public:
  MustacheBlockVariadicFilter(VariadicBlock block, std::vector<platform::Value> arguments)
      : block_(std::move(block)), arguments_(std::move(arguments)) {}
  platform::Value transformedValue(const platform::Value& object) override;
  std::optional<platform::Value> filterByCurryingArgument(const platform::Value& argument) override;
  const std::vector<platform::Value>& arguments() const { return arguments_; }

 private:
  VariadicBlock block_;
  std::vector<platform::Value> arguments_;
};
