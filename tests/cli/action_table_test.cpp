// The action table per mail system, what registration and `actions enable`
// write from it, and the capabilities that follow.
#include "cli/action_table.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "cli/actions_config.h"
#include "cli/register.h"
#include "config/config.h"
#include "executor/render.h"
#include "executor/sanitize.h"

namespace talvo::cli {
namespace {

// Maps each action to the one that reverses it. The test below reads it in both directions, so an
// action type missing from both sides fails there.
const std::map<std::string, std::string> kUndo = {
    {"rate_limit_sender", "remove_rate_limit"},
    {"hold_queue", "release_queue"},
    {"disable_account", "enable_account"},
};

TEST(ActionTable, EveryActionHasItsUndoAndRendersSafely) {
  std::set<std::string> systems;
  for (const auto& row : ActionTable()) {
    SCOPED_TRACE(std::string(row.system));
    systems.insert(std::string(row.system));
    std::set<std::string> types;
    for (const auto& a : row.actions) types.insert(std::string(a.type));
    for (const auto& [action, undo] : kUndo) {
      // The counts are 0 or 1, so equality means a mail system offers both halves of a pair or
      // neither. An action without its undo would leave the operator no way back.
      EXPECT_EQ(types.count(action), types.count(undo)) << action << " and " << undo;
    }
    for (const auto& a : row.actions) {
      // The type must appear as a key or as a value in kUndo; a new kind of action therefore needs
      // an entry there first.
      EXPECT_TRUE(kUndo.count(std::string(a.type)) || std::ranges::any_of(kUndo, [&](auto& p) {
                    return p.second == a.type;
                  })) << a.type;
      // These two parameters have to satisfy every command in the table. A template that names
      // another one would fail to render or leave its braces in the line.
      std::map<std::string, std::string> params{{"Account", "alice@shop.example"}, {"Limit", "50"}};
      auto line = executor::renderTemplate(a.command, params);
      ASSERT_TRUE(line) << a.command;
      EXPECT_EQ(line->find("{{"), std::string::npos);
    }
    // The script a row names is shipped.
    if (!row.script.empty()) {
      struct stat st {};
      std::string path = std::string(TALVO_SOURCE_DIR) + "/src/actionhelper/mail/" + std::string(row.script);
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      // The owner's execute bit is checked in the source tree, so a script committed without it is
      // caught here.
      EXPECT_TRUE(st.st_mode & S_IXUSR) << path;
    }
  }
  // The set is compared exactly, so adding or dropping a mail system in the table means changing
  // this list too.
  EXPECT_EQ(systems, (std::set<std::string>{"postfix", "exim", "opensmtpd", "cpanel", "plesk", "zimbra",
                                            "powermta"}));
}

TEST(ActionTable, RegistrationWritesTheDetectedSystemsActionsAndCapabilities) {
  auto found = [](std::string type) {
    return detect::DetectionResult{.collector_type = type, .log_path = "/var/log/x", .description = type};
  };
  // A detection that is merely suggested and has no log path. It is listed first in one case
  // below, where the expected system is still cpanel.
  detect::DetectionResult ses{.collector_type = "webhook", .description = "ses", .suggested = true};
  // Pairs what the operator selected with the system whose actions must be written. An empty
  // selection and m365, which has no row in the table, both fall back to postfix.
  struct Case {
    std::vector<detect::DetectionResult> selected;
    std::string system;
  } cases[] = {
      {{}, "postfix"},
      {{found("exim")}, "exim"},
      {{ses, found("cpanel"), found("exim")}, "cpanel"},
      {{found("opensmtpd")}, "opensmtpd"},
      {{found("powermta")}, "powermta"},
      {{found("m365")}, "postfix"},
  };
  registerResponse r{.id = "a", .token = "t", .signing_key = std::string(64, 'a'),
                     .hmac_key = std::string(64, 'b'), .msp_id = "m"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    // The generated text goes back through the agent's own parser, so the checks see what the
    // agent would load and not just how the YAML looks.
    auto cfg = config::ParseConfig(generateConfigYAML(r, "https://i", "https://c", c.selected));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    const MailSystemActions* row = ActionsFor(c.system);
    std::vector<std::string> types;
    for (const auto& [type, t] : cfg->action_templates) types.push_back(type);
    std::vector<std::string> expected = ActionTypes(*row);
    // The types read from action_templates are expected in key order, so the table's list is
    // sorted to match. The capabilities are compared with the unsorted list and must keep the
    // table's order.
    std::ranges::sort(expected);
    EXPECT_EQ(types, expected);
    EXPECT_EQ(cfg->capabilities, ActionTypes(*row));
    EXPECT_EQ(cfg->action_helper, kActionHelperSocket);
    for (const auto& a : row->actions) EXPECT_EQ(cfg->action_templates.at(std::string(a.type)).command, a.command);
  }
}

TEST(ActionsConfig, ReplacesOneTopLevelEntryAndKeepsTheRest) {
  const std::string text =
      "agent_id: \"a\"\n"
      "# Action templates\n"
      "action_templates:\n"
      "  hold_queue:\n"
      "# a comment inside\n"
      "    command: \"postsuper -h ALL\"\n"
      "\n"
      "# Buffer\n"
      "buffer:\n"
      "  path: /x\n";
  // The entry runs from its key to its last indented line. The unindented comment in the middle
  // goes with it because an indented line follows, while the blank line and "# Buffer" after it
  // stay.
  EXPECT_EQ(ReplaceTopLevelEntry(text, "action_templates", "action_templates:\n  x:\n    command: y\n"),
            "agent_id: \"a\"\n"
            "# Action templates\n"
            "action_templates:\n  x:\n    command: y\n"
            "\n"
            "# Buffer\n"
            "buffer:\n"
            "  path: /x\n");
  // Absent: appended; empty block: removed; the same twice: no change.
  std::string with = ReplaceTopLevelEntry(text, "action_helper", "action_helper: \"/s\"\n");
  EXPECT_EQ(with, text + "action_helper: \"/s\"\n");
  EXPECT_EQ(ReplaceTopLevelEntry(with, "action_helper", "action_helper: \"/s\"\n"), with);
  // Removing the entry gives back the starting text byte for byte, so adding and then removing
  // leaves no stray blank line.
  EXPECT_EQ(ReplaceTopLevelEntry(with, "action_helper", ""), text);
  // The text lacks a final newline, so one is put in before the new entry; otherwise both would
  // run together as "a: 1b: 2".
  EXPECT_EQ(ReplaceTopLevelEntry("a: 1", "b", "b: 2\n"), "a: 1\nb: 2\n");
  // A key that only starts like the entry is another entry.
  EXPECT_EQ(ReplaceTopLevelEntry("action_helpers: 1\n", "action_helper", ""), "action_helpers: 1\n");
}

TEST(ActionsConfig, HelperConfigCarriesTheKeyAndTheRowsTemplates) {
  // The quotes inside the last argument must be escaped in the YAML and come back unchanged from
  // the parser below.
  std::string yaml = HelperConfigYAML(*ActionsFor("exim"), "talvo", std::string(64, 'c'), "msp \"1\"");
  EXPECT_EQ(HelperMailSystem(yaml), "exim");
  auto cfg = config::ParseConfig(yaml);  // the same YAML rules as the helper's reader
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->msp_id, "msp \"1\"");
  EXPECT_EQ(cfg->action_templates.size(), ActionsFor("exim")->actions.size());
}

}  // namespace
}  // namespace talvo::cli

namespace talvo::cli {
namespace {

// examples/actions/<system>.yaml show what `actions enable` writes.
TEST(ActionTable, ExamplesMatchTheTable) {
  for (const auto& row : ActionTable()) {
    std::string path = std::string(TALVO_SOURCE_DIR) + "/examples/actions/" + std::string(row.system) + ".yaml";
    SCOPED_TRACE(path);
    std::FILE* f = std::fopen(path.c_str(), "r");
    // Stops the test on a missing example, since the reads below need an open file.
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    // The comparison is byte for byte, with the two placeholder texts where real values go. A
    // change to a command or to the layout of HelperConfigYAML needs the example files updated as
    // well.
    EXPECT_EQ(text, HelperConfigYAML(row, "talvo", "SIGNING-KEY-FROM-AGENT-YAML", "YOUR-MSP-ID"));
  }
}

}  // namespace
}  // namespace talvo::cli
