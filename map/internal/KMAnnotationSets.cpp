/*
 * Keeps two insertion-ordered lists of annotations, the added ones and the shown ones, in step
 * with an optional quad tree. Each list pairs a vector, which holds the order and the ownership,
 * with a set of raw pointers that answers membership, so both halves must change together. Adding,
 * removing and replacing update lists and tree under one lock, so another thread sees the lists
 * before or after a change, never halfway.
 */
#include "map/internal/KMAnnotationSets.h"

#include <algorithm>
#include <utility>

#include "map/KMQuadTree.h"

bool KMAnnotationSets::List::insert(const AnnotationPtr& a) {
  if (!members.insert(a.get())) return false;
  items.push_back(a);
  return true;
}

bool KMAnnotationSets::List::erase(const AnnotationPtr& a) {
  if (members.erase(a.get()) == 0) return false;
  // Costs a walk of the whole vector, so batches go through eraseAll.
  std::erase(items, a);
  return true;
}

void KMAnnotationSets::List::eraseAll(const std::vector<AnnotationPtr>& gone) {
  size_t erased = 0;
  for (const auto& a : gone) {
    if (a) erased += members.erase(a.get());
  }
  // What is no longer a member leaves the list.
  if (erased != 0) std::erase_if(items, [&](const AnnotationPtr& a) { return members.count(a.get()) == 0; });
}

std::vector<KMAnnotationSets::AnnotationPtr> KMAnnotationSets::all() const {
  std::lock_guard<std::mutex> g(mutex_);
  return all_.items;
}

std::vector<KMAnnotationSets::AnnotationPtr> KMAnnotationSets::visible() const {
  std::lock_guard<std::mutex> g(mutex_);
  return visible_.items;
}

bool KMAnnotationSets::contains(const AnnotationPtr& annotation) const {
  std::lock_guard<std::mutex> g(mutex_);
  return all_.contains(annotation);
}

bool KMAnnotationSets::isVisible(const AnnotationPtr& annotation) const {
  std::lock_guard<std::mutex> g(mutex_);
  return visible_.contains(annotation);
}

std::shared_ptr<KMQuadTree> KMAnnotationSets::tree() const {
  std::lock_guard<std::mutex> g(mutex_);
  return tree_;
}

// Annotations already held are not put into the new tree here.
void KMAnnotationSets::setTree(std::shared_ptr<KMQuadTree> tree) {
  std::lock_guard<std::mutex> g(mutex_);
  tree_ = std::move(tree);
}

void KMAnnotationSets::reset(std::shared_ptr<KMQuadTree> tree) {
  std::lock_guard<std::mutex> g(mutex_);
  all_.clear();
  visible_.clear();
  tree_ = std::move(tree);
}

bool KMAnnotationSets::add(const AnnotationPtr& annotation) {
  std::lock_guard<std::mutex> g(mutex_);
  // A duplicate stops here, so the tree is not given it twice.
  if (!all_.insert(annotation)) return false;
  if (tree_) tree_->addAnnotation(annotation);
  return true;
}

void KMAnnotationSets::remove(const AnnotationPtr& annotation) {
  std::lock_guard<std::mutex> g(mutex_);
  all_.erase(annotation);
  visible_.erase(annotation);
  if (tree_) tree_->removeAnnotation(annotation);
}

std::vector<KMAnnotationSets::AnnotationPtr> KMAnnotationSets::replace(std::vector<AnnotationPtr> gone,
                                                                       const std::vector<AnnotationPtr>& added) {
  std::lock_guard<std::mutex> g(mutex_);
  // With A, B, C held, taking out A, B and putting in B, D leaves C, B, D: B moves to the end and
  // is no longer marked visible.
  all_.eraseAll(gone);
  visible_.eraseAll(gone);
  std::vector<AnnotationPtr> entered;
  entered.reserve(added.size());
  for (const auto& a : added) {
    if (a && all_.insert(a)) entered.push_back(a);
  }
  if (tree_) {
    // Removal comes first, so an annotation in both batches ends up in the tree.
    tree_->removeAnnotations(gone);
    tree_->addAnnotations(entered);
  }
  // Those that came back keep their layers.
  if (!entered.empty()) std::erase_if(gone, [this](const AnnotationPtr& a) { return all_.contains(a); });
  return gone;
}

void KMAnnotationSets::markVisible(const AnnotationPtr& annotation) {
  std::lock_guard<std::mutex> g(mutex_);
  // Marking again keeps the first place in the order.
  visible_.insert(annotation);
}

void KMAnnotationSets::markHidden(const AnnotationPtr& annotation) {
  std::lock_guard<std::mutex> g(mutex_);
  visible_.erase(annotation);
}

void KMAnnotationSets::clearVisible() {
  std::lock_guard<std::mutex> g(mutex_);
  visible_.clear();
}
