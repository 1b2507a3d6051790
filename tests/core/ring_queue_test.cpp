#include "core/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

namespace talvo {
namespace {

// Random pushes and pops, growing while the items wrap around the end of the
// array: the order must be a deque's.
TEST(RingQueue, KeepsFifoOrderThroughWrapsAndGrowth) {
  RingQueue<std::string> ring;
  std::deque<std::string> want;
  std::mt19937 rng(7);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    bool push = want.empty() || rng() % 5 < 3;
    if (push) {
      std::string v = "item " + std::to_string(next++) + std::string(rng() % 40, 'x');
      ring.push_back(v);
      want.push_back(v);
    } else {
      ASSERT_EQ(ring.front(), want.front());
      ring.pop_front();
      want.pop_front();
    }
    ASSERT_EQ(ring.size(), want.size());
  }
  while (!want.empty()) {
    ASSERT_EQ(std::move(ring.front()), want.front());
    ring.pop_front();
    want.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

TEST(RingQueue, TakenItemsAreMovedOut) {
  RingQueue<std::shared_ptr<int>> ring;
  auto p = std::make_shared<int>(1);
  ring.push_back(p);
  EXPECT_EQ(p.use_count(), 2);
  std::shared_ptr<int> taken = std::move(ring.front());
  ring.pop_front();
  taken.reset();
  // Only the moved-from (empty) value is left in the slot.
  EXPECT_EQ(p.use_count(), 1);
}

}  // namespace
}  // namespace talvo
