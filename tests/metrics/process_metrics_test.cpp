/*
 * Tests the parsers of Linux /proc text on fixed strings, and the metric families built for the
 * running process. The parsers take their text as an argument, so tick rate and page size can be
 * chosen freely and results compared exactly. ProcessFamilies reads the test process itself, so
 * its measured values are only checked against lower bounds.
 */
#include "metrics/process_metrics.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace talvo::metrics {
namespace {

// Fields 3..24 of proc(5) after the name: utime 14 = 250, stime 15 = 150,
// starttime 22 = 12345, vsize 23 = 104857600, rss 24 = 2048.
constexpr const char* kTail =
    " S 1 2 3 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 5 0 12345 104857600 2048 18446744073709551615";

TEST(ParseProcStat, ReadsTimesAndSizesWhateverTheCommandName) {
  // The names hold spaces and parentheses, so neither the first space nor the first ')' marks
  // where the numbered fields begin.
  for (std::string name : {"(talvo-agent)", "(a b)", "(x) (y))", "()"}) {
    // With 100 ticks a second and 4096-byte pages, CPU time is (250 + 150) / 100 = 4 seconds and
    // the start is 12345 / 100 = 123.45 seconds.
    auto stat = ParseProcStat("4242 " + name + kTail, 100, 4096);
    ASSERT_TRUE(stat) << name;
    EXPECT_DOUBLE_EQ(stat->cpu_seconds, 4.0) << name;
    EXPECT_DOUBLE_EQ(stat->start_seconds, 123.45) << name;
    EXPECT_DOUBLE_EQ(stat->virtual_bytes, 104857600.0) << name;
    EXPECT_DOUBLE_EQ(stat->resident_bytes, 2048.0 * 4096) << name;
  }
}

TEST(ParseProcStat, RejectsTruncatedOrMalformedText) {
  // In turn: no text, a name without parentheses, too few fields after the name, and a utime of
  // 2x0 in place of 250.
  for (std::string text : {std::string(""), std::string("4242 talvo S 1 2"), std::string("4242 (t) S 1 2 3"),
                           "4242 (t)" + std::string(kTail).replace(std::string(kTail).find("250"), 3, "2x0")}) {
    EXPECT_FALSE(ParseProcStat(text, 100, 4096)) << text;
  }
}

TEST(ParseBootTime, FindsTheBtimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000.0);
  // btimex begins with the wanted key but is a different one, so the key has to match as a whole.
  EXPECT_FALSE(ParseBootTime("cpu 1\nbtimex 5\n"));
  EXPECT_FALSE(ParseBootTime("btime abc\n"));
}

TEST(ProcessFamilies, ExportsTheStandardSetAndBuildInfoOfThisProcess) {
  std::set<std::string> names;
  for (const auto& family : ProcessFamilies()) {
    names.insert(family.name);
    // Fatal on purpose, because the checks below index metric[0].
    ASSERT_EQ(family.metric.size(), 1u) << family.name;
    if (family.name == "talvo_agent_build_info") {
      ASSERT_EQ(family.metric[0].label.size(), 1u);
      EXPECT_EQ(family.metric[0].label[0].name, "version");
      EXPECT_EQ(family.metric[0].label[0].value, BuildVersion());
      EXPECT_EQ(family.metric[0].gauge.value, 1.0);
    }
    if (family.name == "process_open_fds") {
      // Standard input, output and error are taken to be open, which makes three.
      EXPECT_GE(family.metric[0].gauge.value, 3.0);
    }
    if (family.name == "process_resident_memory_bytes") {
      EXPECT_GT(family.metric[0].gauge.value, 0.0);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"process_cpu_seconds_total", "process_resident_memory_bytes",
                                          "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                                          "process_start_time_seconds", "talvo_agent_build_info"}));
  EXPECT_FALSE(BuildVersion().empty());
}

}  // namespace
}  // namespace talvo::metrics
