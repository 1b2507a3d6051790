/*
 * Checks how New turns a type name and text settings into a collector or an error. The
 * unknown-type case is told apart by a typed error, while missing settings are checked by their
 * message. The log collector's settings are read back through its concrete class.
 */
#include <gtest/gtest.h>

#include "registry/registry.h"
#include "logs/log_collector.h"

namespace talvo::registry {
namespace {

using namespace std::chrono_literals;
using collector::AsUnknownTypeError;

TEST(Registry, UnknownTypeIsCaseSensitive) {
  for (std::string type : {"Postfix", "", "webhook2"}) {
    auto c = New(type, {{"log_path", "/x"}});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "unknown collector type: " + type);
    // Wrapped once more, so the type has to be found through the chain of causes. The plain error
    // after the loop has similar text but no type, so the wording alone must not count.
    auto unknown = AsUnknownTypeError(Error::Wrap("outer", c.error()));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->Type, type);
  }
  EXPECT_FALSE(AsUnknownTypeError(Error("unknown collector type: x")).has_value());
}

TEST(Registry, LogCollectorSettings) {
  auto missing = New("postfix", {{"start_from_end", "true"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "postfix collector: log_path is required");

  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // Only the exact text "true" turns the option on; other spellings and a missing setting mean
  // false and raise no error.
  for (const Case& c : {Case{"true", true}, Case{"True", false}, Case{"1", false}, Case{"yes", false},
                        Case{std::nullopt, false}}) {
    // The log file does not exist, so creating a collector must not depend on opening it.
    Settings s = {{"log_path", "/does/not/exist/yet"}, {"state_dir", "/s"}};
    if (c.value) s["start_from_end"] = *c.value;
    auto coll = New("postfix", s);
    ASSERT_TRUE(coll.has_value());
    auto* log = dynamic_cast<logs::LogCollector*>(coll->get());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->startFromEnd(), c.want) << c.value.value_or("<absent>");
    EXPECT_EQ(log->logPath(), "/does/not/exist/yet");
    EXPECT_EQ(log->stateDir(), "/s");
    EXPECT_EQ((*coll)->Name(), "postfix");
  }
}

TEST(Registry, CloudCollectors) {
  auto m365 = New("m365", {{"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", "s"}, {"login_url", ""}});
  ASSERT_TRUE(m365.has_value()) << m365.error().Message();
  EXPECT_EQ((*m365)->Name(), "m365");
  auto missing = New("m365", {{"tenant_id", "t"}});
  ASSERT_FALSE(missing.has_value());
  // client_secret is missing as well, but client_id is the one reported.
  EXPECT_EQ(missing.error().Message(), "m365 collector: client_id is required");
  auto gws = New("gworkspace", {{"delegated_admin", "a"}});
  ASSERT_FALSE(gws.has_value());
  EXPECT_EQ(gws.error().Message(), "gworkspace collector: service_account_path is required");
}

}  // namespace
}  // namespace talvo::registry
