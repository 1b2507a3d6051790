/*
 * Checks how the command-line tools find and read their configuration, and how byte counts are
 * printed. The path test changes TALVO_AGENT_CONFIG in the test process itself, so it clears the
 * variable before the first check and again at the end. The loading tests write YAML into a
 * temporary directory and compare the parsed fields or the exact error text.
 */
#include "cli/cli_config.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talvo::cli {
namespace {

TEST(ResolveConfigPathTest, ArgumentThenEnvironmentThenDefault) {
  ::unsetenv("TALVO_AGENT_CONFIG");
  EXPECT_EQ(ResolveConfigPath({"--json", "/tmp/a.yaml"}), "/tmp/a.yaml");
  EXPECT_EQ(ResolveConfigPath({"/tmp/a.yaml", "--json"}), "/tmp/a.yaml");
  // An empty argument is taken as the path, so the search stops there and the later /tmp/a.yaml is
  // not reached.
  EXPECT_EQ(ResolveConfigPath({"--json", "", "/tmp/a.yaml"}), "");
  EXPECT_EQ(ResolveConfigPath({"--raw"}), "/etc/talvo/agent.yaml");
  ::setenv("TALVO_AGENT_CONFIG", "", 1);
  // A variable that is set but empty counts as unset, unlike an empty argument.
  EXPECT_EQ(ResolveConfigPath({}), "/etc/talvo/agent.yaml");
  ::setenv("TALVO_AGENT_CONFIG", "/env/agent.yaml", 1);
  EXPECT_EQ(ResolveConfigPath({"--json"}), "/env/agent.yaml");
  EXPECT_EQ(ResolveConfigPath({"/arg.yaml"}), "/arg.yaml");
  ::unsetenv("TALVO_AGENT_CONFIG");
}

TEST(LoadCLIConfigTest, ReadsTheSharedKeysAndDefaults) {
  testing::TempDir dir;
  std::string path = dir.File("agent.yaml");
  testing::WriteTestFile(path, R"(
agent_id: a1
token: t1
msp_id: m1
hmac_key: "00ff"
ingestion_url: https://i
control_plane_url: https://c
batch_interval: 5        # not read here, so not an error
collectors:
  - type: postfix
    log_path: /var/log/mail.log
    start_from_end: true
    max_message_age: 48h
    max_held_messages: 5000
  - type: webhook
    listen_addr: ":8080"
    providers: [ses]
    webhook_secrets: {ses: key}
metrics: {enabled: true}
)");
  auto c = LoadCLIConfig(path);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->BearerToken(), "a1:t1");
  EXPECT_EQ(c->msp_id, "m1");
  EXPECT_EQ(c->hmac_key, "00ff");
  EXPECT_EQ(c->control_plane_url, "https://c");
  ASSERT_EQ(c->collectors.size(), 2u);
  EXPECT_TRUE(c->collectors[0].start_end);
  EXPECT_EQ(c->collectors[0].max_message_age, std::chrono::hours(48));
  EXPECT_EQ(c->collectors[0].max_held_messages, 5000);
  // The webhook entry has no max_held_messages, and a missing key reads as 0.
  EXPECT_EQ(c->collectors[1].max_held_messages, 0);
  EXPECT_EQ(c->collectors[1].webhook_secrets.at("ses"), "key");
  // The YAML names neither a buffer path nor a metrics address, so this value and the address
  // below are defaults.
  EXPECT_EQ(c->buffer.path, "/var/lib/talvo/buffer");
  EXPECT_TRUE(c->metrics.enabled);
  EXPECT_EQ(c->metrics.addr, ":9092");
}

TEST(LoadCLIConfigTest, Errors) {
  testing::TempDir dir;
  auto missing = LoadCLIConfig(dir.File("none.yaml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "read config: open " + dir.File("none.yaml") + ": no such file or directory");
  std::string path = dir.File("bad.yaml");
  testing::WriteTestFile(path, "metrics: [1]\n");
  auto bad = LoadCLIConfig(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "parse config: line 1: \"metrics\" must be a mapping, not a list");
}

// Units change at exact powers of 1024, not on the rounded figure: 1048575 / 1024 = 1023.999,
// shown as 1024.0 KB. Negative counts stay in bytes, and GB is the largest unit, so 3 << 40 gives
// 3072.0 GB.
TEST(FormatBytesTest, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {512, "512 B"},           {1023, "1023 B"},
      {-5000, "-5000 B"},   {1024, "1.0 KB"},         {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {5 * 1048576 + 52429, "5.1 MB"},
      {1073741824, "1.0 GB"}, {int64_t{3} << 40, "3072.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatBytes(n), want) << n;
}

}  // namespace
}  // namespace talvo::cli
