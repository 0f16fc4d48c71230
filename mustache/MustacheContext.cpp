#include "mustache/MustacheContext.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "mustache/MustacheError.h"
#include "mustache/MustacheExpressionInvocation.h"
#include "mustache/MustacheKeyAccess.h"

using platform::Value;

bool MustacheIsSameObject(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Object: return a.asObject() == b.asObject();
    case Value::Kind::Array: return a.asArray()->begin() == b.asArray()->begin();
    case Value::Kind::Dictionary: return a.asDictionary()->begin() == b.asDictionary()->begin();
    default: return a == b;
  }
}

MustacheContextPtr MustacheContext::context() { return std::make_shared<MustacheContext>(Private{}); }

MustacheContextPtr MustacheContext::contextWithUnsafeKeyAccess() {
  auto c = std::make_shared<MustacheContext>(Private{});
  c->unsafeKeyAccess_ = true;
  return c;
}

MustacheContextPtr MustacheContext::contextWithObject(const Value& object) {
  return context()->contextByAddingObject(object);
}

MustacheContextPtr MustacheContext::contextWithProtectedObject(const Value& object) {
  return context()->contextByAddingProtectedObject(object);
}

MustacheContextPtr MustacheContext::contextWithTagDelegate(const Value& tagDelegate) {
  return context()->contextByAddingTagDelegate(tagDelegate);
}

std::shared_ptr<MustacheContext> MustacheContext::copy() const {
  auto c = std::make_shared<MustacheContext>(Private{});
  c->object_ = object_;
  c->parent_ = parent_;
  c->protectedObject_ = protectedObject_;
  c->protectedParent_ = protectedParent_;
  c->hiddenObject_ = hiddenObject_;
  c->hiddenParent_ = hiddenParent_;
  c->tagDelegateObject_ = tagDelegateObject_;
  c->tagDelegate_ = tagDelegate_;
  c->tagDelegateParent_ = tagDelegateParent_;
  c->inheritablePartialNode_ = inheritablePartialNode_;
  c->inheritablePartialNodeParent_ = inheritablePartialNodeParent_;
  c->unsafeKeyAccess_ = unsafeKeyAccess_;
  return c;
}

MustacheContextPtr MustacheContext::contextByAddingObject(const Value& object) const {
  if (object.isNil()) return self();
  auto c = copy();
  c->parent_ = object_.isNil() ? nullptr : self();
  c->object_ = object;
  if (auto delegate = MustacheInterface<MustacheTagDelegate>(object)) {
    c->tagDelegateParent_ = tagDelegate_ ? self() : nullptr;
    c->tagDelegateObject_ = object;
    c->tagDelegate_ = delegate;
  }
  return c;
}

MustacheContextPtr MustacheContext::contextByAddingProtectedObject(const Value& object) const {
  if (object.isNil()) return self();
  auto c = copy();
  c->protectedParent_ = protectedObject_.isNil() ? nullptr : self();
  c->protectedObject_ = object;
  return c;
}

MustacheContextPtr MustacheContext::contextByAddingHiddenObject(const Value& object) const {
  if (object.isNil()) return self();
  auto c = copy();
  c->hiddenParent_ = hiddenObject_.isNil() ? nullptr : self();
  c->hiddenObject_ = object;
  return c;
}

MustacheContextPtr MustacheContext::contextByAddingTagDelegate(const Value& tagDelegate) const {
  auto delegate = MustacheInterface<MustacheTagDelegate>(tagDelegate);
  if (!delegate) return self();
  auto c = copy();
  c->tagDelegateParent_ = tagDelegate_ ? self() : nullptr;
  c->tagDelegateObject_ = tagDelegate;
  c->tagDelegate_ = delegate;
  return c;
}

MustacheContextPtr MustacheContext::contextByAddingInheritablePartialNode(
    std::shared_ptr<const MustacheInheritablePartialNode> node) const {
  if (!node) return self();
  auto c = copy();
  c->inheritablePartialNodeParent_ = inheritablePartialNode_ ? self() : nullptr;
  c->inheritablePartialNode_ = std::move(node);
  return c;
}

MustacheContextPtr MustacheContext::contextWithUnsafeKeyAccessCopy() const {
  // Copy every context reachable through any stack once, relinking the parents to the copies.
  std::unordered_map<const MustacheContext*, std::shared_ptr<MustacheContext>> copies;
  auto unsafeCopy = [&copies](const MustacheContext* original, auto& recurse) -> std::shared_ptr<MustacheContext> {
    if (!original) return nullptr;
    if (auto it = copies.find(original); it != copies.end()) return it->second;
    auto c = original->copy();
    c->unsafeKeyAccess_ = true;
    copies.emplace(original, c);
    c->parent_ = recurse(original->parent_.get(), recurse);
    c->protectedParent_ = recurse(original->protectedParent_.get(), recurse);
    c->hiddenParent_ = recurse(original->hiddenParent_.get(), recurse);
    c->tagDelegateParent_ = recurse(original->tagDelegateParent_.get(), recurse);
    c->inheritablePartialNodeParent_ = recurse(original->inheritablePartialNodeParent_.get(), recurse);
    return c;
  };
  return unsafeCopy(this, unsafeCopy);
}

Value MustacheContext::valueForMustacheKey(std::string_view key, bool* isProtected) const {
  for (const MustacheContext* c = this; c && !c->protectedObject_.isNil(); c = c->protectedParent_.get()) {
    Value value = MustacheKeyAccess::valueForMustacheKey(key, c->protectedObject_, c->unsafeKeyAccess_);
    if (!value.isNil()) {
      if (isProtected) *isProtected = true;
      return value;
    }
  }
  for (const MustacheContext* c = this; c && !c->object_.isNil(); c = c->parent_.get()) {
    bool hidden = false;
    for (const MustacheContext* h = this; h && !h->hiddenObject_.isNil(); h = h->hiddenParent_.get()) {
      if (MustacheIsSameObject(h->hiddenObject_, c->object_)) {
        hidden = true;
        break;
      }
    }
    if (hidden) continue;
    Value value = MustacheKeyAccess::valueForMustacheKey(key, c->object_, c->unsafeKeyAccess_);
    if (!value.isNil()) {
      if (isProtected) *isProtected = false;
      return value;
    }
  }
  if (isProtected) *isProtected = false;
  return Value();
}

bool MustacheContext::hasValueForMustacheExpression(Value* value, std::string_view text,
                                                    platform::ErrorPtr* error) const {
  MustacheExpressionParser parser;
  auto expression = parser.parseExpression(text, nullptr, error);
  if (!expression) return false;
  MustacheExpressionInvocation invocation;
  invocation.setContext(self());
  invocation.setExpression(expression.get());
  if (!invocation.invokeReturningError(error)) return false;
  if (value) *value = invocation.value();
  return true;
}

std::vector<Value> MustacheContext::tagDelegateStack() const {
  std::vector<Value> delegates;
  for (const MustacheContext* c = this; c && c->tagDelegate_; c = c->tagDelegateParent_.get())
    delegates.push_back(c->tagDelegateObject_);
  std::reverse(delegates.begin(), delegates.end());
  return delegates;
}

const MustacheTemplateASTNode* MustacheContext::resolveInheritedNode(const MustacheTemplateASTNode* node) const {
  std::unordered_set<const MustacheTemplateAST*> usedPartialASTs;
  for (const MustacheContext* c = this; c && c->inheritablePartialNode_; c = c->inheritablePartialNodeParent_.get()) {
    const MustacheTemplateAST* partialAST = c->inheritablePartialNode_->partialNode()->templateAST().get();
    if (usedPartialASTs.count(partialAST)) continue;
    const MustacheTemplateASTNode* resolved = c->inheritablePartialNode_->resolveTemplateASTNode(node);
    if (resolved != node) {
      usedPartialASTs.insert(partialAST);
      node = resolved;
    }
  }
  return node;
}
