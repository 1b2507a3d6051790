/*
 * Drives ConnectionSlots with made-up file numbers and hand-picked times, so no socket is opened
 * and nothing waits. The first test opens more connections than the capacity and calls Evict again
 * and again to read off the order in which they give way. The second runs a short series of steps
 * on one connection and checks that DueOf, NextDue and Expire agree on its deadline. The last
 * checks when TakeEarlier reports that the nearest deadline has moved forward.
 */
#include "http/connection_slots.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvo::http {
namespace {

using namespace std::chrono_literals;
using Conn = ConnectionSlots::Conn;

const SteadyTime t0{};

// A fresh connection gets 5 s, each 1000 body bytes buy one more second, and 30 s bounds the whole
// request. The expected deadlines below are worked out from these numbers.
ConnectionSlots::Limits Limits(unsigned capacity) {
  return {.capacity = capacity, .header_timeout = 5s, .min_body_rate = 1000, .request_timeout = 30s};
}

Conn* OpenAttached(ConnectionSlots& slots, int fd, SteadyTime at) {
  slots.Open(fd, at);
  return slots.Attach(fd);
}

// Open takes connections beyond the capacity of 2: eight are live before the first Evict. Each
// Evict names one file number and takes it off the live count, or gives -1 when nothing may go.
TEST(ConnectionSlotsTest, EvictsIdleLongestThenRequestArrivingLongestNeverBusy) {
  ConnectionSlots slots(Limits(2));
  Conn* receiving_old = OpenAttached(slots, 10, t0);
  slots.RequestLine(receiving_old, t0 + 1s);
  Conn* kept_alive = OpenAttached(slots, 11, t0 + 2s);
  slots.RequestLine(kept_alive, t0 + 2s);
  slots.HeadersDone(kept_alive, t0 + 2s);
  ASSERT_TRUE(slots.Handling(kept_alive));
  slots.Answering(kept_alive, t0 + 3s);
  slots.Completed(kept_alive, t0 + 3s);     // idle since 3 s
  Conn* fresh = OpenAttached(slots, 12, t0 + 4s);  // idle since 4 s
  Conn* receiving_new = OpenAttached(slots, 13, t0 + 5s);
  slots.RequestLine(receiving_new, t0 + 5s);
  Conn* handling = OpenAttached(slots, 14, t0);
  slots.HeadersDone(handling, t0);
  ASSERT_TRUE(slots.Handling(handling));
  Conn* answering = OpenAttached(slots, 15, t0);
  slots.HeadersDone(answering, t0);
  slots.Answering(answering, t0);
  slots.Open(16, t0);  // not taken over by the server yet
  Conn* request_just_in = OpenAttached(slots, 17, t0 + 1s);  // idle, but bytes wait unread
  (void)fresh;
  auto unread = [](int fd) { return fd == 17; };

  EXPECT_EQ(slots.Live(), 8u);
  EXPECT_EQ(slots.Evict(unread), 11);
  EXPECT_EQ(slots.Evict(unread), 12);
  // Rather than cut a request off, wait for the new connection to be taken
  // over: it is likely idle.
  EXPECT_EQ(slots.Evict(unread), -1);
  slots.Attach(16);
  EXPECT_EQ(slots.Evict(unread), 16);
  EXPECT_EQ(slots.Evict(unread), 10);
  EXPECT_EQ(slots.Evict(unread), 13);
  // 17 counts as idle since 1 s, yet goes after both arriving requests because its unread bytes
  // may be a request.
  EXPECT_EQ(slots.Evict(unread), 17);
  (void)request_just_in;
  EXPECT_FALSE(slots.HasRoom());
  EXPECT_EQ(slots.Evict(unread), -1);
  EXPECT_EQ(slots.Live(), 2u);
  // An evicted connection leaves Live at once but stays in Total until Close: six were evicted of
  // eight, so 2 are live and 8 remain.
  EXPECT_EQ(slots.Total(), 8u);
  // A connection given up may not start its handler.
  EXPECT_FALSE(slots.Handling(receiving_old));
  slots.Close(receiving_old);
  EXPECT_EQ(slots.Total(), 7u);
  // Once the handler answers and the answer is written, the connection is
  // idle and may give way.
  slots.Completed(answering, t0 + 6s);
  EXPECT_TRUE(slots.HasRoom());
  EXPECT_EQ(slots.Evict(unread), 15);
}

TEST(ConnectionSlotsTest, Deadlines) {
  struct Case {
    std::string name;
    std::function<void(ConnectionSlots&, Conn*)> steps;  // from t0
    std::optional<Duration> want;                        // after t0; nullopt = none
  };
  const Case cases[] = {
      {"fresh idle", [](ConnectionSlots&, Conn*) {}, 5s},
      {"fresh, request line later", [](ConnectionSlots& s, Conn* c) { s.RequestLine(c, t0 + 2s); }, 5s},
      {"headers in, no body yet",
       [](ConnectionSlots& s, Conn* c) {
         s.RequestLine(c, t0 + 1s);
         s.HeadersDone(c, t0 + 2s);
       },
       7s},
      {"body at the minimum rate moves the deadline",
       [](ConnectionSlots& s, Conn* c) {
         // Headers at 2 s plus 5 s gives 7 s, and 10'000 bytes at 1000 a second add 10 s: 17 s.
         s.HeadersDone(c, t0 + 2s);
         s.BodyBytes(c, 10'000);
       },
       17s},
      {"whole request bound caps the body",
       [](ConnectionSlots& s, Conn* c) {
         // The rate alone would allow 2 + 5 + 1000 s.
         s.HeadersDone(c, t0 + 2s);
         s.BodyBytes(c, 1'000'000);
       },
       30s},
      {"handler running", [](ConnectionSlots& s, Conn* c) { s.Handling(c); }, std::nullopt},
      {"answer being written", [](ConnectionSlots& s, Conn* c) { s.Answering(c, t0 + 4s); }, 34s},
      {"kept alive and idle",
       [](ConnectionSlots& s, Conn* c) {
         // The 30 s run from the answer's start at 4 s, not from its completion at 5 s.
         s.Answering(c, t0 + 4s);
         s.Completed(c, t0 + 5s);
       },
       34s},
      {"kept alive, next request line",
       [](ConnectionSlots& s, Conn* c) {
         s.Answering(c, t0 + 4s);
         s.Completed(c, t0 + 5s);
         s.RequestLine(c, t0 + 20s);
       },
       25s},
      {"kept alive, request line late",
       [](ConnectionSlots& s, Conn* c) {
         s.Answering(c, t0 + 4s);
         s.Completed(c, t0 + 5s);
         // 31 + 5 s would be 36 s, but the idle deadline of 34 s still holds.
         s.RequestLine(c, t0 + 31s);
       },
       34s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSlots slots(Limits(4));
    Conn* conn = OpenAttached(slots, 7, t0);
    c.steps(slots, conn);
    std::optional<SteadyTime> due = slots.DueOf(*conn);
    ASSERT_EQ(due.has_value(), c.want.has_value());
    if (!due) continue;
    EXPECT_EQ(*due - t0, *c.want);
    // Expire agrees: not overdue just before, overdue at the deadline.
    EXPECT_TRUE(slots.Expire(*due - 1ms).empty());
    EXPECT_EQ(slots.NextDue(), *due);
    EXPECT_EQ(slots.Expire(*due), std::vector<int>{7});
    EXPECT_EQ(slots.Live(), 0u);
  }
}

TEST(ConnectionSlotsTest, AnEarlierDeadlineIsReported) {
  ConnectionSlots slots(Limits(4));
  Conn* a = OpenAttached(slots, 1, t0);
  EXPECT_TRUE(slots.TakeEarlier());
  slots.Answering(a, t0 + 1s);
  slots.Completed(a, t0 + 1s);  // due at 31 s: later
  EXPECT_TRUE(slots.Expire(t0 + 2s).empty());
  // Reading the flag at the start cleared it, and a deadline that moved later does not set it.
  EXPECT_FALSE(slots.TakeEarlier());
  OpenAttached(slots, 2, t0 + 3s);  // due at 8 s: earlier
  EXPECT_TRUE(slots.TakeEarlier());
  EXPECT_EQ(slots.NextDue(), t0 + 8s);
}

}  // namespace
}  // namespace talvo::http
