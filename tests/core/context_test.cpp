/*
 * Exercises cancellation contexts and the bounded channel whose blocking calls take one. A context
 * ends by Cancel, by its deadline or through its parent, and that end must reach pollers,
 * callbacks and threads blocked in a channel call. Channel calls in turn must report whether an
 * item, a timeout, a cancel or a close ended them. Helper threads are jthreads declared after the
 * objects they capture by reference, so they are joined before those objects are destroyed.
 */
#include "core/context.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

#include <thread>

#include <gtest/gtest.h>

#include "core/channel.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  // One hour cannot pass during the test, so the grandchild's end, and its kErrCanceled, must come
  // from its parent.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(kErrCanceled));
}

TEST(ContextTest, BackgroundCannotBeCancelled) {
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context().Err().has_value());
}

TEST(ContextTest, DeadlineEndsWaitsAndSetsDeadlineError) {
  Context ctx = Context::Background().WithTimeout(30ms);
  // False means the context ended first: the 30ms deadline cuts the 10s wait short.
  EXPECT_FALSE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
  // A child made from an expired context is done from the start and carries the parent's error,
  // not a plain cancellation.
  EXPECT_TRUE(ctx.WithCancel().Err()->Is(kErrDeadlineExceeded));
}

TEST(ContextTest, WaitForReturnsTrueWhenTimePasses) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_TRUE(ctx.WaitFor(5ms));
}

TEST(ContextTest, EventFdBecomesReadableOnCancelAndOnDeadline) {
  Context cancelled = Context::Background().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled.Cancel();
  });
  pollfd p{cancelled.EventFd(), POLLIN, 0};
  // poll returns the number of ready descriptors, so 1 means readable; 0 would mean that the 5000
  // ms limit ran out.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);

  Context timed = Context::Background().WithTimeout(20ms);
  pollfd q{timed.EventFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 5000), 1);
}

TEST(ContextTest, AfterDoneRunsOnceAndCanBeRemoved) {
  Context ctx = Context::Background().WithCancel();
  int runs = 0, removed_runs = 0;
  ctx.AfterDone([&] { ++runs; });
  uint64_t id = ctx.AfterDone([&] { ++removed_runs; });
  ctx.RemoveAfterDone(id);
  ctx.Cancel();
  // The second Cancel must not run the callback again, so runs stays at 1.
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  ctx.AfterDone([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(ChannelTest, ReceiveEndsOnItemTimeoutCancelAndClose) {
  Channel<int> ch(2);
  Context ctx = Context::Background().WithCancel();
  EXPECT_EQ(ch.ReceiveFor(ctx, 10ms).status, RecvStatus::kTimeout);
  ASSERT_TRUE(ch.Send(ctx, 7));
  auto r = ch.Receive(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.item, 7);

  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // The 7 has been taken and the channel is empty but open, so the cancel is what ends this wait.
  EXPECT_EQ(ch.Receive(ctx).status, RecvStatus::kCancelled);

  Channel<int> closing(1);
  ASSERT_TRUE(closing.TrySend(1));
  closing.Close();
  // Close does not discard what is buffered: the 1 is still delivered, and kClosed comes once the
  // channel is empty.
  EXPECT_TRUE(closing.Receive(Context()).ok());
  EXPECT_EQ(closing.Receive(Context()).status, RecvStatus::kClosed);
}

TEST(ChannelTest, FullChannelBlocksSenderUntilRoomOrCancel) {
  Channel<int> ch(1);
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(ch.Send(ctx, 1));
  EXPECT_FALSE(ch.TrySend(2));
  std::jthread consumer([&] {
    std::this_thread::sleep_for(20ms);
    ch.TryReceive();
  });
  EXPECT_TRUE(ch.Send(ctx, 2));  // unblocked by the consumer
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ch.Send(ctx, 3));  // still full, then cancelled
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(8);
  Context ctx;
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  {
    // The inner block joins the threads when the vector is destroyed, so the totals below are read
    // after the last update.
    std::vector<std::jthread> threads;
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(ctx, i));
      });
    }
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([&] {
        for (;;) {
          auto r = ch.Receive(ctx);
          if (!r.ok()) return;
          sum += *r.item;
          // The atomic increment gives each received item its own number, so exactly one consumer
          // sees 6000 and closes. By then the producers' items have been taken, so no Send can be
          // refused, and the close releases the consumers from Receive.
          if (++received == 3 * kPerProducer) ch.Close();
        }
      });
    }
  }
  EXPECT_EQ(received.load(), 3 * kPerProducer);
  EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2);
}

// Batched hand-over: a sender larger than the capacity waits for room and
// keeps the order; mixed single and batched consumers lose nothing.
TEST(ChannelTest, SendManyAndReceiveManyKeepOrderAndLoseNothing) {
  Channel<int> ch(16);
  Context ctx;
  constexpr int kPerProducer = 3000;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  // Filled by the batched consumer thread alone and read after the join, so it needs no lock.
  std::vector<int> firstProducerOrder;
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < 2; ++p) {
      threads.emplace_back([&, p] {
        std::vector<int> values;
        for (int i = 1; i <= kPerProducer; ++i) {
          // The sign marks the producer: positive values come from the first, negative from the
          // second. That lets a consumer pick out one producer's sequence from the mixed stream.
          values.push_back(p == 0 ? i : -i);
          // A batch of 37 exceeds the capacity of 16, so SendMany has to wait for room partway
          // through. The remainder goes out at the end: 3000 is 81 batches of 37 plus 3.
          if (values.size() == 37 || i == kPerProducer) {
            ASSERT_EQ(ch.SendMany(ctx, std::span<int>(values)), values.size());
            values.clear();
          }
        }
      });
    }
    auto count = [&](int v) {
      sum += v > 0 ? v : -v;
      if (++received == 2 * kPerProducer) ch.Close();
    };
    threads.emplace_back([&] {
      std::vector<int> got;
      for (;;) {
        // Emptied before each call so that values already counted cannot be counted again.
        got.clear();
        if (ch.ReceiveMany(ctx, std::nullopt, got, 10) != RecvStatus::kItem) return;
        EXPECT_LE(got.size(), 10u);
        for (int v : got) {
          if (v > 0) firstProducerOrder.push_back(v);
          count(v);
        }
      }
    });
    threads.emplace_back([&] {
      for (;;) {
        auto r = ch.Receive(ctx);
        if (!r.ok()) return;
        count(*r.item);
      }
    });
  }
  EXPECT_EQ(received.load(), 2 * kPerProducer);
  EXPECT_EQ(sum.load(), 2L * kPerProducer * (kPerProducer + 1) / 2);
  // The single-item consumer takes some of the first producer's values, which leaves gaps here but
  // must not change the order of the rest.
  EXPECT_TRUE(std::is_sorted(firstProducerOrder.begin(), firstProducerOrder.end()));
}

TEST(ChannelTest, BatchCallsEndOnTimeoutCancelAndClose) {
  Channel<int> ch(2);
  Context ctx = Context::Background().WithCancel();
  std::vector<int> out;
  EXPECT_EQ(ch.ReceiveMany(ctx, std::chrono::steady_clock::now() + 10ms, out, 8), RecvStatus::kTimeout);

  std::vector<int> values = {1, 2, 3, 4};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_EQ(ch.SendMany(ctx, std::span<int>(values)), 2u);  // full after two, then cancelled
  // Buffered items win over cancellation: ctx is already cancelled, yet 1 and 2 are handed out
  // before kCancelled is reported.
  EXPECT_EQ(ch.ReceiveMany(ctx, std::nullopt, out, 8), RecvStatus::kItem);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  EXPECT_EQ(ch.ReceiveMany(ctx, std::nullopt, out, 8), RecvStatus::kCancelled);

  ch.Close();
  // A fresh Context rules out cancellation, so the close alone explains the 0 here and kClosed
  // below.
  EXPECT_EQ(ch.SendMany(Context(), std::span<int>(values)), 0u);
  EXPECT_EQ(ch.ReceiveMany(Context(), std::nullopt, out, 8), RecvStatus::kClosed);
}

// A deadline that passes while a call waits ends the wait; the waiter itself
// may be the first to notice it, while holding the channel's lock, and must
// not then run the channel's own wake-up under that lock (a self-deadlock).
// Very short timeouts make the deadline pass in every window of the calls.
TEST(ChannelTest, WaitsWithAPassingDeadlineAlwaysEnd) {
  for (int i = 0; i < 3000; ++i) {
    // Timeouts run from 0 to 39 microseconds, 75 rounds each; 0 gives a deadline that is due at
    // once. Each call gets its own context, so an earlier expiry does not carry over.
    auto ctx = [i] { return Context::Background().WithTimeout(std::chrono::microseconds(i % 40)); };
    Channel<int> empty(1);
    ASSERT_FALSE(empty.ReceiveFor(ctx(), 5s).ok());
    std::vector<int> out;
    ASSERT_EQ(empty.ReceiveMany(ctx(), std::nullopt, out, 4), RecvStatus::kCancelled);
    Channel<int> full(1);
    ASSERT_TRUE(full.TrySend(0));
    ASSERT_FALSE(full.Send(ctx(), 1));
    std::vector<int> values = {1, 2};
    ASSERT_EQ(full.SendMany(ctx(), std::span<int>(values)), 0u);
  }
}

}  // namespace
}  // namespace talvo
