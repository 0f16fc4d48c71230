#pragma once
// The map view's annotations and those of them whose layers are in the
// overlay, with the quad tree that finds them by place.
//
// Threads (the rule for the map's annotations, which the map view and the
// annotation pass refer to): the sets may be read and changed from any
// thread, for the two sets are kept under one lock (a plain one) and the
// quad tree under its own; adding and removing annotations through the map
// view or the annotation pass also runs the pass, which places layers, so it
// is main-thread only, and the application does it on the main thread.
// Every function takes the sets' lock for its own work only and answers
// copies, so no caller holds it while it calls a delegate or any other
// outside code. The quad tree is only called under the sets' lock, never the
// other way round.

#include <memory>
#include <mutex>
#include <vector>

#include "map/internal/PointerSet.h"

class KMAnnotation;
class KMQuadTree;

class KMAnnotationSets {
 public:
  using AnnotationPtr = std::shared_ptr<KMAnnotation>;

  /// In the order they were added.
  std::vector<AnnotationPtr> all() const;
  /// Those with a layer in the overlay, in the order they were shown.
  std::vector<AnnotationPtr> visible() const;
  bool contains(const AnnotationPtr& annotation) const;
  bool isVisible(const AnnotationPtr& annotation) const;

  /// Null: no tree (the pass then walks every annotation).
  std::shared_ptr<KMQuadTree> tree() const;
  void setTree(std::shared_ptr<KMQuadTree> tree);
  /// Both sets emptied, with a new tree.
  void reset(std::shared_ptr<KMQuadTree> tree);

  /// Into the set and the tree; false when it was there already.
  bool add(const AnnotationPtr& annotation);
  /// Out of both sets and the tree.
  void remove(const AnnotationPtr& annotation);
  /// Takes the first batch out and puts the second in (one sweep of each set
  /// and one batch each way through the tree); answers those taken out that
  /// did not come back.
  std::vector<AnnotationPtr> replace(std::vector<AnnotationPtr> gone, const std::vector<AnnotationPtr>& added);

  /// Its layer entered the overlay.
  void markVisible(const AnnotationPtr& annotation);
  /// Its layer left the overlay.
  void markHidden(const AnnotationPtr& annotation);
  void clearVisible();

 private:
  /// A set that keeps the order of insertion.
  struct List {
    std::vector<AnnotationPtr> items;
    map_detail::PointerSet<KMAnnotation> members;
    bool contains(const AnnotationPtr& a) const { return members.count(a.get()) != 0; }
    bool insert(const AnnotationPtr& a);
    bool erase(const AnnotationPtr& a);
    /// Takes out all of them in one sweep of the list.
    void eraseAll(const std::vector<AnnotationPtr>& gone);
    void clear() {
      items.clear();
      members.clear();
    }
  };

  mutable std::mutex mutex_;
  List all_;
  List visible_;
  std::shared_ptr<KMQuadTree> tree_;
};
