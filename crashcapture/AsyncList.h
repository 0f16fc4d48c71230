#pragma once
// A doubly linked list with one writer at a time and any number of readers
// that never block: crash-time code reads it while ordinary code may be
// changing it.
//
//   cx::async_list<Entry> list;                  // empty
//   cx::async_list_append(&list, entry);         // writers: ordinary times
//   cx::async_list_reader_enter(&list);          // readers: any time, crash-safe
//   for (auto* n = cx::async_list_first(&list); n; n = cx::async_list_node_next(n)) use(n->value);
//   cx::async_list_reader_leave(&list);
//   cx::async_list_destroy(&list);
//
// Publication: a node becomes visible only through one compare-and-swap of a
// single pointer (a predecessor's next, or head), after its value and links
// are written, so a reader sees the old chain or the new one. A node unlinked
// while a reader is inside is not freed but parked on free_nodes, and keeps
// its next link, so a reader standing on it walks on along the chain it was
// in. A parked node is reused only when no reader is inside, and freed by
// destroy. Writers spin on write_lock; readers take no lock at all.

#include <atomic>
#include <cstdint>
#include <new>

namespace cx {

template <class T>
struct async_list_node {
  T value;
  async_list_node* prev;
  std::atomic<async_list_node*> next;
  // Link of the parked list; next stays as it was when the node was unlinked.
  async_list_node* free_next;
};

template <class T>
struct async_list {
  using node = async_list_node<T>;
  std::atomic<int32_t> write_lock{0};
  std::atomic<node*> head{nullptr};
  node* tail = nullptr;
  std::atomic<int32_t> reader_count{0};
  node* free_nodes = nullptr;
};

namespace detail {

template <class T>
void async_list_lock(async_list<T>* list) {
  while (list->write_lock.exchange(1, std::memory_order_acquire) != 0) {
    while (list->write_lock.load(std::memory_order_relaxed) != 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

template <class T>
void async_list_unlock(async_list<T>* list) {
  list->write_lock.store(0, std::memory_order_release);
}

// A node for a new value: a parked one when no reader is inside (none can be
// standing on it then), else a fresh one. Null when memory runs out.
template <class T>
async_list_node<T>* async_list_take_node(async_list<T>* list, const T& value) {
  async_list_node<T>* n = nullptr;
  if (list->free_nodes != nullptr && list->reader_count.load(std::memory_order_seq_cst) < 1) {
    n = list->free_nodes;
    list->free_nodes = n->free_next;
    n->value = value;
  } else {
    n = new (std::nothrow) async_list_node<T>{value, nullptr, {nullptr}, nullptr};
    if (n == nullptr) return nullptr;
  }
  n->prev = nullptr;
  n->free_next = nullptr;
  n->next.store(nullptr, std::memory_order_relaxed);
  return n;
}

}  // namespace detail

/// Appends a copy of value. Ordinary times only (may allocate). False when
/// memory runs out.
template <class T>
bool async_list_append(async_list<T>* list, const T& value) {
  detail::async_list_lock(list);
  auto* n = detail::async_list_take_node(list, value);
  if (n == nullptr) {
    detail::async_list_unlock(list);
    return false;
  }
  // Each publishing compare-and-swap below is sequentially consistent: a full
  // barrier that makes the node's value and links visible before the node.
  if (list->tail != nullptr) {
    async_list_node<T>* expected = nullptr;
    list->tail->next.compare_exchange_strong(expected, n, std::memory_order_seq_cst);
    n->prev = list->tail;
    list->tail = n;
  } else {
    list->tail = n;
    async_list_node<T>* expected = nullptr;
    list->head.compare_exchange_strong(expected, n, std::memory_order_seq_cst);
  }
  detail::async_list_unlock(list);
  return true;
}

/// Puts a copy of value first. Ordinary times only.
template <class T>
bool async_list_prepend(async_list<T>* list, const T& value) {
  detail::async_list_lock(list);
  auto* n = detail::async_list_take_node(list, value);
  if (n == nullptr) {
    detail::async_list_unlock(list);
    return false;
  }
  auto* old = list->head.load(std::memory_order_relaxed);
  if (old != nullptr) {
    n->next.store(old, std::memory_order_relaxed);
    old->prev = n;
    list->head.compare_exchange_strong(old, n, std::memory_order_seq_cst);
  } else {
    list->tail = n;
    async_list_node<T>* expected = nullptr;
    list->head.compare_exchange_strong(expected, n, std::memory_order_seq_cst);
  }
  detail::async_list_unlock(list);
  return true;
}

/// Unlinks the node when it is live (found by identity); frees it at once
/// when no reader is inside, else parks it. Ordinary times only.
template <class T>
void async_list_remove(async_list<T>* list, async_list_node<T>* target) {
  detail::async_list_lock(list);
  async_list_node<T>* found = list->head.load(std::memory_order_relaxed);
  while (found != nullptr && found != target) found = found->next.load(std::memory_order_relaxed);
  if (found == nullptr) {
    detail::async_list_unlock(list);
    return;
  }
  async_list_node<T>* successor = target->next.load(std::memory_order_relaxed);
  async_list_node<T>* expected = target;
  if (target->prev != nullptr) {
    target->prev->next.compare_exchange_strong(expected, successor, std::memory_order_seq_cst);
  } else {
    list->head.compare_exchange_strong(expected, successor, std::memory_order_seq_cst);
  }
  if (successor != nullptr) {
    successor->prev = target->prev;
  } else {
    list->tail = target->prev;
  }
  if (list->reader_count.load(std::memory_order_seq_cst) < 1) {
    delete target;
  } else {
    target->prev = nullptr;
    target->free_next = list->free_nodes;
    list->free_nodes = target;
  }
  detail::async_list_unlock(list);
}

/// Crash-safe: mark a reader inside, or gone.
template <class T>
void async_list_reader_enter(async_list<T>* list) {
  list->reader_count.fetch_add(1, std::memory_order_seq_cst);
}
template <class T>
void async_list_reader_leave(async_list<T>* list) {
  list->reader_count.fetch_sub(1, std::memory_order_seq_cst);
}

/// Crash-safe walking, between reader_enter and reader_leave.
template <class T>
async_list_node<T>* async_list_first(async_list<T>* list) {
  return list->head.load(std::memory_order_seq_cst);
}
template <class T>
async_list_node<T>* async_list_node_next(async_list_node<T>* n) {
  return n->next.load(std::memory_order_seq_cst);
}

/// Frees every live and parked node; the values are not touched. No reader
/// may be inside. Ordinary times only.
template <class T>
void async_list_destroy(async_list<T>* list) {
  detail::async_list_lock(list);
  auto* n = list->head.load(std::memory_order_relaxed);
  while (n != nullptr) {
    auto* next = n->next.load(std::memory_order_relaxed);
    delete n;
    n = next;
  }
  n = list->free_nodes;
  while (n != nullptr) {
    auto* next = n->free_next;
    delete n;
    n = next;
  }
  list->head.store(nullptr, std::memory_order_relaxed);
  list->tail = nullptr;
  list->free_nodes = nullptr;
  detail::async_list_unlock(list);
}

}  // namespace cx
