/*
 * Tests an hourly message limiter and the Postfix policy service that asks it. The counter takes
 * its limits from a file of key and number pairs and is given a directory; Admit receives
 * candidate keys and a time in seconds, and returns the verdict, the key it was charged to and the
 * count. The tests pass the time in, so none has to wait for an hour to go by.
 */
#include "actionhelper/rate_counter.h"

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actionhelper/postfix_policy.h"
#include "support/temp_dir.h"

namespace talvo::actionhelper {
namespace {

TEST(RateCounter, AdmitsExactlyTheLimitInAnyHour) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.File("limits"), "alice@shop.example 3\n");
  RateCounter counter(dir.File("limits"), dir.path());
  int64_t t = 1'000'000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(counter.Admit({"alice@shop.example"}, t + i)->admitted) << i;
  auto over = counter.Admit({"alice@shop.example"}, t + 10);
  EXPECT_FALSE(over->admitted);
  EXPECT_EQ(over->count, 3);
  // Refused messages do not count: the first slot frees an hour after it was used.
  EXPECT_FALSE(counter.Admit({"alice@shop.example"}, t + 3599)->admitted);
  // The slots were taken at t, t+1 and t+2. At t+3600 the first is exactly an hour old and no
  // longer counts, which leaves room for one message; the next call in the same second finds three
  // slots in use again.
  EXPECT_TRUE(counter.Admit({"alice@shop.example"}, t + 3600)->admitted);
  EXPECT_FALSE(counter.Admit({"alice@shop.example"}, t + 3600)->admitted);
}

TEST(RateCounter, CountsAgainstTheFirstLimitedKeyOnly) {
  testing::TempDir dir;
  // The comment and the line whose second word is no number are passed over without spoiling the
  // valid entries.
  testing::WriteTestFile(dir.File("limits"), "# comment\nalice 1\nbob@x.example 1\nbroken line\n");
  RateCounter counter(dir.File("limits"), dir.path());
  // The login decides over a claimed sender address.
  auto d = counter.Admit({"alice", "bob@x.example"}, 10);
  EXPECT_EQ(d->key, "alice");
  EXPECT_TRUE(d->admitted);
  EXPECT_FALSE(counter.Admit({"alice", "bob@x.example"}, 11)->admitted);
  // An empty login is skipped, and bob's only slot is still free because the earlier calls were
  // charged to alice.
  EXPECT_TRUE(counter.Admit({"", "bob@x.example"}, 12)->admitted);
  // Others are not counted or limited.
  for (int i = 0; i < 5; ++i) {
    auto other = counter.Admit({"carol", "carol@x.example"}, 13);
    EXPECT_TRUE(other->admitted);
    EXPECT_EQ(other->key, "");
  }
  // Without a limits file nobody is limited; it is not an error.
  RateCounter none(dir.File("missing"), dir.path());
  EXPECT_TRUE(none.Admit({"alice"}, 1)->admitted);
}

TEST(RateCounter, ConcurrentCallersNeverPassTheLimit) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.File("limits"), "alice 25\n");
  RateCounter counter(dir.File("limits"), dir.path());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Eighty attempts compete for 25 slots at one fixed time, so no slot expires meanwhile. A
        // total of exactly 25 means that none was handed out twice or lost.
        if (counter.Admit({"alice"}, 500)->admitted) ++admitted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 25);
}

TEST(PostfixPolicy, DefersTheMessageOverTheLimitAtEndOfData) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.File("limits"), "alice 1\n");
  RateCounter counter(dir.File("limits"), dir.path());
  // The RCPT request must not use up alice's single slot, or her first END-OF-MESSAGE would
  // already be deferred. That one takes the slot and the second is refused. The last request has
  // no login and a sender without a limit, so it passes.
  std::istringstream in(
      "request=smtpd_access_policy\nprotocol_state=RCPT\nsasl_username=alice\n\n"
      "request=smtpd_access_policy\nprotocol_state=END-OF-MESSAGE\nsasl_username=alice\nsender=a@x\n\n"
      "request=smtpd_access_policy\nprotocol_state=END-OF-MESSAGE\nsasl_username=alice\nsender=a@x\n\n"
      "request=smtpd_access_policy\nprotocol_state=END-OF-MESSAGE\nsasl_username=\nsender=b@x\n\n");
  std::ostringstream out;
  ServePostfixPolicy(in, out, counter, [] { return int64_t{100}; });
  EXPECT_EQ(out.str(),
            "action=DUNNO\n\n"
            "action=DUNNO\n\n"
            "action=DEFER 4.7.1 Sender over its hourly message limit, try again later\n\n"
            "action=DUNNO\n\n");
}

}  // namespace
}  // namespace talvo::actionhelper
