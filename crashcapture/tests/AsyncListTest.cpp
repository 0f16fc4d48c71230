/*
 * Checks the async_list that readers walk while other threads change it. Two tests run on one
 * thread and pin down order, links and the reuse of removed nodes; the last lets writers and
 * readers collide and looks for torn values. The helpers values and find walk the list the way its
 * users do, from first along next, and walks that may meet a writer are bracketed by reader enter
 * and leave.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "crashcapture/AsyncList.h"

namespace {

using namespace cx;

template <class T>
std::vector<T> values(async_list<T>* list) {
  std::vector<T> out;
  // Between enter and leave a removed node is not reused, so the walk cannot land in a recycled
  // one.
  async_list_reader_enter(list);
  for (auto* n = async_list_first(list); n != nullptr; n = async_list_node_next(n)) out.push_back(n->value);
  async_list_reader_leave(list);
  return out;
}

// Returns the first match and does not register as a reader; a caller with other threads at work
// must do that around the call.
template <class T>
async_list_node<T>* find(async_list<T>* list, const T& v) {
  for (auto* n = async_list_first(list); n != nullptr; n = async_list_node_next(n)) {
    if (n->value == v) return n;
  }
  return nullptr;
}

TEST(AsyncList, AppendPrependAndRemoveKeepOrderAndLinks) {
  async_list<int> list;
  async_list_append(&list, 2);
  async_list_append(&list, 3);
  async_list_prepend(&list, 1);
  async_list_append(&list, 4);
  EXPECT_EQ(values(&list), (std::vector<int>{1, 2, 3, 4}));
  async_list_remove(&list, find(&list, 1));  // head
  async_list_remove(&list, find(&list, 4));  // tail
  async_list_append(&list, 5);
  async_list_remove(&list, find(&list, 3));  // middle
  async_list_prepend(&list, 0);
  EXPECT_EQ(values(&list), (std::vector<int>{0, 2, 5}));
  async_list_node<int> stranger{9, nullptr, {nullptr}, nullptr};
  async_list_remove(&list, &stranger);  // not in the list: nothing happens
  EXPECT_EQ(values(&list), (std::vector<int>{0, 2, 5}));
  async_list_remove(&list, find(&list, 0));
  async_list_remove(&list, find(&list, 2));
  async_list_remove(&list, find(&list, 5));
  EXPECT_TRUE(values(&list).empty());
  // Appending to the emptied list shows that removing the last node reset both ends.
  async_list_append(&list, 6);
  EXPECT_EQ(values(&list), (std::vector<int>{6}));
  async_list_destroy(&list);
}

TEST(AsyncList, NodeRemovedUnderAReaderIsParkedAndReusedOnlyOnceReadersLeft) {
  async_list<int> list;
  for (int v : {1, 2, 3}) async_list_append(&list, v);

  async_list_reader_enter(&list);
  auto* standing = find(&list, 2);
  async_list_remove(&list, standing);
  // The removed node waits at the head of free_nodes with its value and next link intact.
  EXPECT_EQ(list.free_nodes, standing);
  // A reader standing on the removed node walks on along its old chain.
  ASSERT_NE(async_list_node_next(standing), nullptr);
  EXPECT_EQ(async_list_node_next(standing)->value, 3);
  // Appending while that reader is inside must not recycle the node under it.
  async_list_append(&list, 4);
  EXPECT_EQ(standing->value, 2);
  EXPECT_EQ(list.free_nodes, standing);
  async_list_reader_leave(&list);

  // The first append with no reader inside takes the parked node instead of a new one.
  async_list_append(&list, 5);
  EXPECT_EQ(list.free_nodes, nullptr);
  EXPECT_EQ(find(&list, 5), standing);  // the parked node came back
  EXPECT_EQ(values(&list), (std::vector<int>{1, 3, 4, 5}));
  async_list_destroy(&list);
}

// A value that tells whether it was read whole.
struct Entry {
  uint64_t id;
  uint64_t check;
  bool operator==(const Entry& o) const { return id == o.id && check == o.check; }
};

TEST(AsyncList, ReadersSeeWholeEntriesWhileWritersChurn) {
  async_list<Entry> list;
  constexpr int kWriters = 3, kReaders = 3, kRounds = 3000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> walks{0}, bad{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        async_list_reader_enter(&list);
        size_t steps = 0;
        // The step limit ends the walk even if damaged links form a circle.
        for (auto* n = async_list_first(&list); n != nullptr && steps < 1000000; n = async_list_node_next(n), ++steps) {
          if (n->value.check != ~n->value.id) bad.fetch_add(1);
        }
        async_list_reader_leave(&list);
        walks.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w));
      std::vector<uint64_t> mine;
      for (int i = 0; i < kRounds; ++i) {
        if (mine.size() < 8 || random() % 2 == 0) {
          // Writer 2 in round 5 makes 0x200000005, so ids are unique across writers and rounds.
          uint64_t id = (uint64_t(w) << 32) | uint64_t(i);
          bool first = random() % 4 == 0;
          first ? async_list_prepend(&list, Entry{id, ~id}) : async_list_append(&list, Entry{id, ~id});
          mine.push_back(id);
        } else {
          size_t k = random() % mine.size();
          uint64_t id = mine[k];
          mine.erase(mine.begin() + static_cast<long>(k));
          async_list_reader_enter(&list);
          auto* n = find(&list, Entry{id, ~id});
          // The node may be used after leaving, because no other thread removes this id and it
          // therefore stays linked.
          async_list_reader_leave(&list);
          ASSERT_NE(n, nullptr);
          async_list_remove(&list, n);  // only this writer removes its own ids
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have ended, so the readers keep walking through the whole churn.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(walks.load(), 0u);
  auto left = values(&list);
  for (const Entry& e : left) EXPECT_EQ(e.check, ~e.id);
  async_list_destroy(&list);
}

}  // namespace
