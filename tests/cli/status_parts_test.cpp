// The metrics endpoint of an address, rounding and the console questions.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "cli/prompt.h"
#include "cli/status.h"

namespace talvo::cli {
namespace {

TEST(MetricsEndpointTest, AddressFormsReachTheLocalPort) {
  struct Case {
    const char* addr;
    const char* url;
  } cases[] = {
      {":9092", "http://localhost:9092"},
      {"0.0.0.0:9092", "http://127.0.0.1:9092"},
      {"127.0.0.1:9100", "http://127.0.0.1:9100"},
      {"[::]:9092", "http://[::1]:9092"},
      {"[::1]:9092", "http://[::1]:9092"},
      {"localhost:9092", "http://localhost:9092"},
  };
  for (const Case& c : cases) EXPECT_EQ(MetricsEndpoint(c.addr), c.url) << c.addr;
}

TEST(RoundDurationTest, HalvesAwayFromZero) {
  using namespace std::chrono;
  // 1500 us is exactly halfway and goes up to 2 ms. Below, -36 h is -1.5 days and goes to -48 h,
  // away from zero, and 719 h goes to 720 h.
  EXPECT_EQ(RoundDuration(microseconds(1500), milliseconds(1)), milliseconds(2));
  EXPECT_EQ(RoundDuration(microseconds(1499), milliseconds(1)), milliseconds(1));
  EXPECT_EQ(RoundDuration(hours(-36), hours(24)), hours(-48));
  EXPECT_EQ(RoundDuration(hours(24 * 30 - 1), hours(24)), hours(24 * 30));
}

// Answers through a memory stream.
struct Console {
  explicit Console(const std::string& input) {
    // The input stream reads straight from this buffer, so the copy has to live as long as the
    // stream.
    input_copy = input;
    in = fmemopen(input_copy.data(), input_copy.size(), "r");
    out = open_memstream(&out_buf, &out_len);
  }
  ~Console() {
    if (in) std::fclose(in);
    // Closing comes first because the stream still uses the buffer; freeing it afterwards is the
    // caller's duty with open_memstream.
    std::fclose(out);
    std::free(out_buf);
  }
  std::string Written() {
    // out_buf and out_len are brought up to date only by a flush or a close.
    std::fflush(out);
    return std::string(out_buf, out_len);
  }
  std::string input_copy;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  char* out_buf = nullptr;
  size_t out_len = 0;
};

TEST(PromptInputTest, TrimmedAnswerOrDefault) {
  struct Case {
    std::string input, def, want, prompt;
  } cases[] = {
      {"  answer  \n", "", "answer", "Label: "},
      {"\n", "dflt", "dflt", "Label [dflt]: "},
      {"   \n", "dflt", "dflt", "Label [dflt]: "},
      {"x", "dflt", "x", "Label [dflt]: "},
      {"", "dflt", "dflt", "Label [dflt]: "},
      {std::string(70000, 'a') + "\n", "dflt", "dflt", "Label [dflt]: "},
  };
  for (const Case& c : cases) {
    // fmemopen may refuse a buffer of length zero, so the empty case opens one space and reads it
    // away on the next line.
    Console con(c.input.empty() ? std::string(" ") : c.input);
    if (c.input.empty()) std::fgetc(con.in);  // at end of input
    EXPECT_EQ(PromptInput("Label", c.def, con.in, con.out), c.want);
    EXPECT_EQ(con.Written(), c.prompt);
  }
}

// Case and surrounding blanks do not matter, but the whole word does: yep is a no, and so is an
// empty answer.
TEST(ConfirmTest, OnlyYesOrY) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {{"y\n", true}, {"YES\n", true}, {" yes \n", true}, {"Y", true}, {"n\n", false},
               {"\n", false}, {"yep\n", false}};
  for (const Case& c : cases) {
    Console con(c.input);
    EXPECT_EQ(Confirm("Delete?", con.in, con.out), c.want) << c.input;
    EXPECT_EQ(con.Written(), "Delete? [y/N]: ");
  }
}

}  // namespace
}  // namespace talvo::cli
