#include "logs/read_acks.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvo::logs {
namespace {

// Each step either announces `events` events for lines ending at `offset`
// (sent) or acknowledges `events` events; `committed` is what the tailer
// would save next (-1: nothing new).
TEST(ReadAcks, CommitsOnlyPastLinesWhoseEventsAreDone) {
  struct Step {
    bool sent;
    uint64_t events;
    int64_t offset;
    int64_t committed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"lines without events commit at once", {{true, 0, 10, 10}, {true, 0, 20, 20}}},
      {"events hold the position until acknowledged", {{true, 3, 10, -1}, {false, 2, 0, -1}, {false, 1, 0, 10}}},
      {"later lines without events wait for earlier events",
       {{true, 2, 10, -1}, {true, 0, 20, -1}, {false, 2, 0, 20}}},
      {"one acknowledgement covers several chunks",
       {{true, 1, 10, -1}, {true, 1, 20, -1}, {true, 1, 30, -1}, {false, 2, 0, 20}, {false, 1, 0, 30}}},
      {"a part of a chunk commits nothing", {{true, 4, 10, -1}, {false, 3, 0, -1}, {true, 0, 15, -1}, {false, 1, 0, 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAcks acks;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.sent) {
        acks.Sent(s.events, ReadPosition{1, s.offset});
      } else {
        acks.Acknowledge(s.events);
      }
      auto got = acks.TakeCommitted();
      if (s.committed < 0) {
        EXPECT_FALSE(got.has_value());
      } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Offset, s.committed);
      }
    }
  }
}

// After Close, each move is saved by the given function: the last events of
// a shutdown are acknowledged after the tailer stopped.
TEST(ReadAcks, AfterCloseAcknowledgementsSave) {
  ReadAcks acks;
  acks.Sent(0, {1, 5});
  acks.Sent(2, {1, 9});
  std::vector<int64_t> saved;
  acks.Close([&](const ReadPosition& p) { saved.push_back(p.Offset); });
  EXPECT_EQ(saved, std::vector<int64_t>{5});  // not taken by the tailer yet
  acks.Acknowledge(1);
  acks.Acknowledge(1);
  EXPECT_EQ(saved, (std::vector<int64_t>{5, 9}));
}

}  // namespace
}  // namespace talvo::logs
