// `talvo-agent actions enable|disable` run as a process on copies of the
// files, with a stand-in for the mail system's script.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/run_binary_helpers.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace talvo::cli {
namespace {

// Starts out with a postfix command under action_templates, which enabling exim has to replace,
// and a commented buffer block after it, which has to survive the edit.
constexpr char kAgentYAML[] =
    "agent_id: \"a\"\n"
    "token: \"t\"\n"
    "msp_id: \"msp-9\"\n"
    "hmac_key: \"" "0000000000000000000000000000000000000000000000000000000000000000" "\"\n"
    "signing_key: \"" "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0" "\"\n"
    "ingestion_url: \"https://in.example\"\n"
    "control_plane_url: \"https://cp.example\"\n"
    "# Action templates\n"
    "action_templates:\n"
    "  hold_queue:\n"
    "    command: \"postsuper -h ALL\"\n"
    "\n"
    "# Buffer\n"
    "buffer:\n"
    "  path: /var/lib/talvo/buffer\n";

TEST(ActionsCommand, EnableIsIdempotentAndDisableUndoesIt) {
  testing::TempDir dir;
  const std::string agent = dir.File("agent.yaml"), helper = dir.File("actions.yaml");
  const std::string scripts = dir.File("scripts"), calls = dir.File("calls");
  testing::WriteTestFile(agent, kAgentYAML);
  // A mode unlike that of the helper file, so the check further down shows that rewriting the
  // agent's file keeps its permissions.
  ASSERT_EQ(::chmod(agent.c_str(), 0640), 0);
  ASSERT_EQ(::mkdir(scripts.c_str(), 0755), 0);
  // The script appends its first argument to a file, which leaves an ordered record of how the
  // command called it.
  testing::WriteTestFile(scripts + "/exim", "#!/bin/sh\necho \"$1\" >> " + calls + "\n");
  ASSERT_EQ(::chmod((scripts + "/exim").c_str(), 0755), 0);
  const std::vector<std::string> common = {"--no-systemctl", "--mail-system", "exim", "--helper-config", helper,
                                           "--script-dir", scripts, agent};
  // Both verbs get the same options and files, so disable works on exactly what enable left
  // behind.
  auto run = [&](std::string verb) {
    std::vector<std::string> argv = {TALVO_BINARY, "actions", verb};
    argv.insert(argv.end(), common.begin(), common.end());
    return testing::RunBinary(argv);
  };

  auto first = run("enable");
  ASSERT_EQ(first.status, 0) << first.err;
  std::string after_first = testing::ReadTestFile(agent);
  auto cfg = config::ParseConfig(after_first);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->action_helper, "/run/talvo-agent-actions.sock");
  // Six templates are the three actions of the table together with their three undos.
  EXPECT_EQ(cfg->action_templates.size(), 6u);
  // The written command names the installed path and not the directory given with --script-dir,
  // which just decides where this run finds the script.
  EXPECT_EQ(cfg->action_templates.at("hold_queue").command, "/usr/lib/talvo-agent/actions/exim hold");
  EXPECT_NE(after_first.find("# Buffer\nbuffer:\n"), std::string::npos) << after_first;
  struct stat st {};
  ASSERT_EQ(::stat(agent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(helper.c_str(), &st), 0);
  // The helper file is written with a signing key in it, so no one but its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string helper_text = testing::ReadTestFile(helper);
  EXPECT_NE(helper_text.find("msp_id: \"msp-9\""), std::string::npos);
  EXPECT_NE(helper_text.find("mail_system: exim"), std::string::npos);

  // Enabling again must leave both files byte for byte the same, with no second copy of an entry.
  ASSERT_EQ(run("enable").status, 0);
  EXPECT_EQ(testing::ReadTestFile(agent), after_first);
  EXPECT_EQ(testing::ReadTestFile(helper), helper_text);

  auto off = run("disable");
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(testing::ReadTestFile(agent).find("action_helper"), std::string::npos);
  // stat has to fail, because disable deletes the helper file and does not just empty it.
  EXPECT_NE(::stat(helper.c_str(), &st), 0);
  // The script's setup ran on both enables, even though the second changed no file, so a real
  // script must cope with being set up twice.
  EXPECT_EQ(testing::ReadTestFile(calls), "setup\nsetup\nteardown\n");
}

TEST(ActionsCommand, RefusesAnUnknownMailSystem) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.File("agent.yaml"), kAgentYAML);
  auto r = testing::RunBinary({TALVO_BINARY, "actions", "enable", "--no-systemctl", "--mail-system", "sendmail",
                               "--helper-config", dir.File("h.yaml"), dir.File("agent.yaml")});
  EXPECT_EQ(r.status, 1);
  // The whole error output is compared, so the refusal must be a single line with nothing before
  // or after it.
  EXPECT_EQ(r.err, "error: no actions for mail system \"sendmail\"\n");
}

}  // namespace
}  // namespace talvo::cli
