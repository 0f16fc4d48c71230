#pragma once
// The immutable stack of values that tags are evaluated against. Besides the
// ordinary stack a context carries protected objects (their keys cannot be
// shadowed), hidden objects (skipped by lookup), tag delegates and the
// inheritable partials being rendered. "Adding" returns a new context.

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "mustache/MustacheRendering.h"
#include "mustache/MustacheTemplateAST.h"
#include "platform/core/Value.h"

class MustacheContext final : public std::enable_shared_from_this<MustacheContext> {
  struct Private {};

 public:
  explicit MustacheContext(Private) {}
  /// Lets go of long stacks (every item of a big array pushed) one context at a time.
  ~MustacheContext();

  static MustacheContextPtr context();
  static MustacheContextPtr contextWithUnsafeKeyAccess();
  /// On the ordinary stack, and on the tag-delegate stack too when the object is a tag delegate.
  static MustacheContextPtr contextWithObject(const platform::Value& object);
  static MustacheContextPtr contextWithProtectedObject(const platform::Value& object);
  static MustacheContextPtr contextWithTagDelegate(const platform::Value& tagDelegate);

  // Adding nil returns this context.
  MustacheContextPtr contextByAddingObject(const platform::Value& object) const;
  MustacheContextPtr contextByAddingProtectedObject(const platform::Value& object) const;
  MustacheContextPtr contextByAddingHiddenObject(const platform::Value& object) const;
  /// Ignores a value that is not a tag delegate.
  MustacheContextPtr contextByAddingTagDelegate(const platform::Value& tagDelegate) const;
  MustacheContextPtr contextByAddingInheritablePartialNode(
      std::shared_ptr<const MustacheInheritablePartialNode> node) const;
  /// The same stacks, every context on them copied with unsafe key access.
  MustacheContextPtr contextWithUnsafeKeyAccessCopy() const;

  bool unsafeKeyAccess() const { return unsafeKeyAccess_; }
  /// The top of the ordinary stack (hidden objects included), nil when empty.
  const platform::Value& topMustacheObject() const { return object_; }

  /// Protected stack first, then the ordinary one (skipping hidden objects); nil when no object has the key.
  platform::Value valueForMustacheKey(std::string_view key, bool* isProtected = nullptr) const;
  /// The same look-up without copying, where the answer lies in a dictionary:
  /// when the stacks hold no protected or hidden object and every object on
  /// the ordinary stack down to the one that has the key is a dictionary,
  /// `*found` is the value in place (nullptr when none has the key) and the
  /// answer is true. False when only valueForMustacheKey can tell.
  bool valueInPlaceForMustacheKey(std::string_view key, const platform::Value** found) const;
  /// Parses and evaluates an expression ("Missing expression" for an empty one).
  [[nodiscard]] bool hasValueForMustacheExpression(platform::Value* value, std::string_view expression,
                                                   platform::ErrorPtr* error) const;
  bool hasTagDelegates() const { return tagDelegate_ != nullptr; }
  /// The tag delegates, oldest first; empty when there are none.
  std::vector<platform::Value> tagDelegateStack() const;
  /// Template inheritance: the node that overrides `node` for the inheritable partials being rendered.
  const MustacheTemplateASTNode* resolveTemplateASTNode(const MustacheTemplateASTNode* node) const {
    return inheritablePartialNode_ ? resolveInheritedNode(node) : node;
  }

 private:
  using Parents = std::array<MustacheContextPtr, 5>;
  /// Moves the parent links of all five stacks out, each context once.
  Parents takeParents();
  /// Whether no one but this context holds one of its parents.
  bool holdsLastParent() const;
  std::shared_ptr<MustacheContext> copy() const;
  const MustacheTemplateASTNode* resolveInheritedNode(const MustacheTemplateASTNode* node) const;
  MustacheContextPtr self() const { return shared_from_this(); }

  platform::Value object_;
  MustacheContextPtr parent_;
  platform::Value protectedObject_;
  MustacheContextPtr protectedParent_;
  platform::Value hiddenObject_;
  MustacheContextPtr hiddenParent_;
  platform::Value tagDelegateObject_;
  MustacheTagDelegate* tagDelegate_ = nullptr;
  MustacheContextPtr tagDelegateParent_;
  std::shared_ptr<const MustacheInheritablePartialNode> inheritablePartialNode_;
  MustacheContextPtr inheritablePartialNodeParent_;
  bool unsafeKeyAccess_ = false;
};

/// Identity for objects and containers, equality for plain values.
bool MustacheIsSameObject(const platform::Value& a, const platform::Value& b);
