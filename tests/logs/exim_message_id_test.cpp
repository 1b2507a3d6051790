#include <gtest/gtest.h>

#include <string>

#include "logs/exim.h"

namespace talvo::logs {
namespace {

// Debian 13's Exim 4.98 writes the long message ids of Exim 4.97 and later;
// Debian 12's Exim 4.96 the short ones. Both tie a delivery to its arrival.
TEST(EximMessageIdTest, ShortAndLongIdsTieTheDeliveryToItsArrival) {
  for (const std::string id : {"1aaaaa-000000-AA", "1xeQHI-000000000XJ-34Rp"}) {
    eximParser parser;
    parser.parseLine("2026-12-18 05:13:12 " + id +
                     " <= sender@example.test H=([127.0.1.1]) [127.0.0.1] P=esmtp S=336");
    auto events = parser.parseLine("2026-12-18 05:13:13 " + id +
                                   " => user1@example.test R=smarthost T=remote_smtp_smarthost H=192.0.2.25 [192.0.2.25]"
                                   " C=\"250 2.0.0 ok\"");
    ASSERT_EQ(events.size(), 1u) << id;
    EXPECT_EQ(events[0].SenderEmail, "sender@example.test") << id;
    EXPECT_EQ(events[0].MessageSize, 336) << id;
  }
  // Neither form with a part too long or too short is an id.
  eximParser parser;
  parser.parseLine("2026-12-18 05:13:12 1xeQHI-000000000XJ-34Rpx <= s@example.test H=h [192.0.2.1] P=e S=1");
  EXPECT_EQ(parser.messageCount(), 0u);
}

}  // namespace
}  // namespace talvo::logs
