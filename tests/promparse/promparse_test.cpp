// The metrics text reader on a table of exposition lines.
#include "promparse/promparse.h"

#include <gtest/gtest.h>

namespace talvo::promparse {
namespace {

TEST(PromparseTest, ExpositionLines) {
  // Labels play no part in the key, so the two by_label lines collide and the later value, 2.5,
  // wins.
  auto m = Parse(
      "# HELP talvo_agent_events_sent_total Events sent.\n"
      "# TYPE talvo_agent_events_sent_total counter\n"
      "talvo_agent_events_sent_total 42\n"
      "  talvo_agent_events_buffered   7  \r\n"
      "by_label{collector=\"a\"} 1\n"
      "by_label{collector=\"b\",x=\"y\"} 2.5\n"
      "exp_value 1.5e3\n"
      "signed_value +3\n"
      "negative_value -0.25\n"
      "with_timestamp 5 1700000000000\n"
      "infinite +Inf\n"
      "not_a_number NaN\n"
      "bad_number 1.2.3\n"
      "double_sign +-1\n"
      "huge 1e999\n"
      "tiny 1e-999\n"
      "9starts_with_digit 1\n"
      "colon:name 3\n"
      "\n"
      "no_value\n");
  // The whole map is compared, so a line without an entry here must be dropped: one with a
  // timestamp, infinity, NaN, a malformed number, a name starting with a digit, a name without a
  // value. 1e999 overflows and is dropped too, but 1e-999 is kept as 0.
  std::map<std::string, double> want{{"talvo_agent_events_sent_total", 42}, {"talvo_agent_events_buffered", 7},
                                     {"by_label", 2.5},  {"exp_value", 1500},
                                     {"signed_value", 3}, {"negative_value", -0.25},
                                     {"colon:name", 3}, {"tiny", 0}};
  EXPECT_EQ(m, want);
}

}  // namespace
}  // namespace talvo::promparse
