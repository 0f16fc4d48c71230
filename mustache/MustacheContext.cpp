/*
 * Keeps five independent stacks in one linked structure: a context holds the top of each stack
 * and, per stack, a link to the context that was current when that top was pushed. A push copies
 * the current context and replaces the top concerned, so the other stacks are shared and contexts
 * already handed out keep their contents. Lookups start at the newest context and follow the links
 * of one stack at a time. Since chains can be long, destruction and the copy with unsafe key
 * access work through a list of pending contexts instead of recursing.
 */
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
    // Comparing begin() reads no elements: two non-empty arrays built separately count as
    // different even when their contents are equal.
    case Value::Kind::Array: return a.asArray()->begin() == b.asArray()->begin();
    case Value::Kind::Dictionary: return a.asDictionary()->begin() == b.asDictionary()->begin();
    default: return a == b;
  }
}

MustacheContext::Parents MustacheContext::takeParents() {
  Parents parents{std::move(parent_), std::move(protectedParent_), std::move(hiddenParent_),
                  std::move(tagDelegateParent_), std::move(inheritablePartialNodeParent_)};
  // One context may be the parent on several stacks: keep it once.
  for (size_t i = 1; i < parents.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (parents[i] && parents[i] == parents[j]) {
        // The destructor looks for a use_count() of 1. If parent_ and tagDelegateParent_ both lead
        // to one context, the count would be 2 and its last holder would go unnoticed.
        parents[i].reset();
        break;
      }
  return parents;
}

bool MustacheContext::holdsLastParent() const {
  // Each distinct parent with the number of this context's links to it.
  std::array<const MustacheContextPtr*, 5> distinct;
  std::array<long, 5> links;
  size_t count = 0;
  for (const MustacheContextPtr* parent :
       {&parent_, &protectedParent_, &hiddenParent_, &tagDelegateParent_, &inheritablePartialNodeParent_}) {
    if (!*parent) continue;
    size_t i = 0;
    while (i < count && *distinct[i] != *parent) ++i;
    if (i == count) {
      distinct[count] = parent;
      links[count++] = 0;
    }
    ++links[i];
  }
  for (size_t i = 0; i < count; ++i)
    if (distinct[i]->use_count() == links[i]) return true;
  return false;
}

MustacheContext::~MustacheContext() {
  // Letting each parent go inside its child's destructor would recurse once
  // per context on the stacks. A parent someone else still holds (the usual
  // case while rendering) just loses a holder; those this context held last
  // are taken apart here, one at a time.
  if (!protectedParent_ && !hiddenParent_ && !tagDelegateParent_ && !inheritablePartialNodeParent_) {
    if (!parent_ || parent_.use_count() > 1) return;  // the common case, checked first
  } else if (!holdsLastParent()) {
    return;
  }
  std::vector<MustacheContextPtr> pending;
  auto keepLast = [&pending](Parents& parents) {
    for (MustacheContextPtr& parent : parents)
      if (parent && parent.use_count() == 1) pending.push_back(std::move(parent));
  };
  Parents parents = takeParents();
  keepLast(parents);
  while (!pending.empty()) {
    MustacheContextPtr context = std::move(pending.back());
    pending.pop_back();
    // Emptied of its links, the context is destroyed at the end of this pass without reaching its
    // ancestors. It was created non-const and nobody else holds it any more, so the const_cast may
    // change it.
    Parents next = const_cast<MustacheContext&>(*context).takeParents();
    keepLast(next);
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

// Takes over links as well as tops, so that an adding method need only overwrite the stack it
// pushes on. A field left out here would be lost at the next push.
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
  // An empty stack gives a null link, which ends the walks. After adding A, then a protected P,
  // then B, the newest context has object_ B and a parent_ whose object_ is still A.
  c->parent_ = object_.isNil() ? nullptr : self();
  c->object_ = object;
  // An object that is no delegate leaves the copied delegate fields alone, so delegates added
  // earlier stay in force.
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
  std::vector<MustacheContext*> unlinked;  // copies whose parents still point to originals
  auto unsafeCopy = [&](const MustacheContextPtr& original) -> std::shared_ptr<MustacheContext> {
    auto [it, added] = copies.try_emplace(original.get());
    // A context met again through another stack is found in the map, so the copies share parents
    // as the originals do.
    if (added) {
      it->second = original->copy();
      // Lookups read the flag of the context they are visiting, so marking only the top would
      // leave the objects below it under the old setting.
      it->second->unsafeKeyAccess_ = true;
      unlinked.push_back(it->second.get());
    }
    return it->second;
  };
  auto top = unsafeCopy(self());
  while (!unlinked.empty()) {
    MustacheContext* c = unlinked.back();
    unlinked.pop_back();
    for (MustacheContextPtr* parent : {&c->parent_, &c->protectedParent_, &c->hiddenParent_, &c->tagDelegateParent_,
                                       &c->inheritablePartialNodeParent_})
      if (*parent) *parent = unsafeCopy(*parent);
  }
  return top;
}

Value MustacheContext::valueForMustacheKey(std::string_view key, bool* isProtected) const {
  // The nearest protected object with a non-nil value wins; a nil result counts as a missing key
  // and the walk goes on.
  for (const MustacheContext* c = this; c && !c->protectedObject_.isNil(); c = c->protectedParent_.get()) {
    Value value = MustacheKeyAccess::valueForMustacheKey(key, c->protectedObject_, c->unsafeKeyAccess_);
    if (!value.isNil()) {
      if (isProtected) *isProtected = true;
      return value;
    }
  }
  for (const MustacheContext* c = this; c && !c->object_.isNil(); c = c->parent_.get()) {
    bool hidden = false;
    // Hidden objects are looked up from this context, not from c: an older context does not know
    // the objects hidden after it was made.
    for (const MustacheContext* h = this; h && !h->hiddenObject_.isNil(); h = h->hiddenParent_.get()) {
      if (MustacheIsSameObject(h->hiddenObject_, c->object_)) {
        hidden = true;
        break;
      }
    }
    // Only this object is passed over. With {a: 1} below a hidden {a: 2}, looking up a gives 1.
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

bool MustacheContext::valueInPlaceForMustacheKey(std::string_view key, const Value** found) const {
  if (!protectedObject_.isNil() || !hiddenObject_.isNil()) return false;
  for (const MustacheContext* c = this; c && !c->object_.isNil(); c = c->parent_.get()) {
    const platform::Dictionary* dictionary = c->object_.asDictionary();
    // Stopping here keeps the order of precedence: a dictionary further down may have the key, but
    // this object must be asked first.
    if (!dictionary) return false;
    if (const Value* value = dictionary->find(key)) {
      *found = value;
      return true;
    }
  }
  *found = nullptr;
  return true;
}

bool MustacheContext::hasValueForMustacheExpression(Value* value, std::string_view text,
                                                    platform::ErrorPtr* error) const {
  MustacheExpressionParser parser;
  auto expression = parser.parseExpression(text, nullptr, error);
  if (!expression) return false;
  MustacheExpressionInvocation invocation;
  invocation.setContext(self());
  // The invocation gets a bare pointer, so expression has to outlive it; declared earlier, it is
  // destroyed later.
  invocation.setExpression(expression.get());
  if (!invocation.invokeReturningError(error)) return false;
  // Written only after success, so a failed parse or evaluation leaves the caller's value alone.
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

// Works from the newest partial to the oldest, each getting the node the previous one chose: if A
// turns n into a and an older B turns a into b, the result is b.
const MustacheTemplateASTNode* MustacheContext::resolveInheritedNode(const MustacheTemplateASTNode* node) const {
  std::unordered_set<const MustacheTemplateAST*> usedPartialASTs;
  for (const MustacheContext* c = this; c && c->inheritablePartialNode_; c = c->inheritablePartialNodeParent_.get()) {
    const MustacheTemplateAST* partialAST = c->inheritablePartialNode_->partialNode()->templateAST().get();
    // A partial AST that has already replaced a node is not asked again when it is on the stack
    // more than once. One that changed nothing is not recorded.
    if (usedPartialASTs.count(partialAST)) continue;
    const MustacheTemplateASTNode* resolved = c->inheritablePartialNode_->resolveTemplateASTNode(node);
    if (resolved != node) {
      usedPartialASTs.insert(partialAST);
      node = resolved;
    }
  }
  return node;
}
