/*
 * Exercises the helper's configuration loader at two levels: reading a file, where mode and owner
 * decide before the content counts, and parsing YAML text, where required fields and unknown keys
 * decide. The first test keeps one well-formed file and varies just its permissions and the
 * expected owner; the second hands text straight to the parser, so no file is involved.
 */
#include "actionhelper/helper_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talvo::actionhelper {
namespace {

constexpr char kGood[] =
    "agent_user: talvo\n"
    "signing_key: \"8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\"\n"
    "msp_id: m\n"
    "action_templates:\n"
    "  hold_queue:\n"
    "    command: /usr/lib/talvo-agent/actions/postfix hold\n"
    "    timeout: 60s\n";

TEST(HelperConfig, RefusesAFileOthersOrItsGroupCanReach) {
  testing::TempDir dir;
  std::string path = dir.File("actions.yaml");
  testing::WriteTestFile(path, kGood);
  // One foreign bit is enough for a refusal: 0640 adds group read to the owner's rights, 0604 read
  // for others, 0602 write for others.
  for (mode_t mode : {0640, 0604, 0660, 0602}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto cfg = LoadHelperConfig(path, ::geteuid());
    ASSERT_FALSE(cfg) << std::oct << mode;
    EXPECT_NE(cfg.error().Message().find("not accessible to group or others"), std::string::npos);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Moves the expected uid instead of the file's owner, because giving a file to another user
  // needs privileges a test run may lack.
  EXPECT_FALSE(LoadHelperConfig(path, ::geteuid() + 1)) << "another owner";
  auto cfg = LoadHelperConfig(path, ::geteuid());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->agent_user, "talvo");
  EXPECT_EQ(cfg->templates.at("hold_queue").Timeout, std::chrono::seconds(60));
}

TEST(HelperConfig, RequiresTheFieldsItCannotGuess) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"signing_key: k\naction_templates: {a: {command: x}}\n", "agent_user is required"},
      {"agent_user: t\naction_templates: {a: {command: x}}\n", "signing_key is required"},
      {"agent_user: t\nsigning_key: k\n", "action_templates has no entry"},
      {"agent_user: t\nsigning_key: k\naction_templates: {a: {timeout: 5s}}\n", "command is required"},
      {"agent_user: t\nsigning_key: k\naction_templates: {a: {command: x, cmd: y}}\n", "unknown key"},
      {"agent_user: t\nsigning_key: k\nstate_dir: rel\naction_templates: {a: {command: x}}\n",
       "state_dir must be an absolute path"},
      {"agent_usr: t\n", "unknown key"},
  };
  // The entry with the misspelt agent_usr also lacks the required fields, and it is the unknown
  // key that has to be reported.
  for (const auto& c : cases) {
    auto cfg = ParseHelperConfig(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos) << cfg.error().Message();
  }
}

}  // namespace
}  // namespace talvo::actionhelper
