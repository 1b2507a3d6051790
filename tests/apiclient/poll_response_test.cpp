/*
 * Feeds literal JSON bodies to DecodePollResponse and checks the actions, the optional config
 * update or the error that comes back. Two parameterised suites cover the accepted forms and the
 * failures, and two single tests look closer at the field values and at absent parameters. Both an
 * object with keys and a bare array of actions are accepted, and the prefix of an error tells
 * which of the paths failed.
 */
#include "apiclient/poll_response.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::apiclient {
namespace {

struct FormCase {
  // Becomes the suffix of the test name, so it may hold only letters, digits and underscores and
  // must be unique within the suite.
  const char* name;
  std::string body;
  std::vector<std::string> action_ids;  // expected, in order
  bool has_update;
};

class PollFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(PollFormTest, Decodes) {
  const FormCase& c = GetParam();
  auto resp = DecodePollResponse(c.body);
  // Stops the test here on an error, since the lines below read through resp.
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  std::vector<std::string> ids;
  for (const auto& a : resp->actions) ids.push_back(a.ID);
  // Comparing whole vectors checks the number and the order of the actions as well as their ids.
  EXPECT_EQ(ids, c.action_ids);
  EXPECT_EQ(resp->config_update.has_value(), c.has_update);
}

// Missing keys and null values both give no actions and no update. Only the first JSON value
// counts, so text after it does no harm. A null list item still yields an action, with an empty
// id: [null] expects {""}, which is one entry, not {}.
INSTANTIATE_TEST_SUITE_P(
    Forms, PollFormTest,
    ::testing::Values(
        FormCase{"object", R"({"actions":[{"id":"a1"},{"id":"a2"}],"config_update":{"id":"u1"}})",
                 {"a1", "a2"}, true},
        FormCase{"object_no_keys", "{}", {}, false},
        FormCase{"update_null", R"({"actions":null,"config_update":null})", {}, false},
        FormCase{"update_only", R"({"config_update":{"id":"u"}})", {}, true},
        FormCase{"legacy_array", R"([{"id":"x"},{"id":"y"},{"id":"z"}])", {"x", "y", "z"}, false},
        FormCase{"legacy_empty_after_blanks", " \t\r\n[]", {}, false},
        FormCase{"json_null", "null", {}, false},
        FormCase{"unknown_keys_ignored", R"({"next":5,"actions":[{"id":"k","extra":[1]}]})", {"k"},
                 false},
        FormCase{"trailing_text_ignored", R"({"actions":[{"id":"t"}]} not json)", {"t"}, false},
        FormCase{"second_value_ignored", R"([] [{"id":"nope"}])", {}, false},
        FormCase{"null_item_is_empty_action", R"([null])", {""}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::string body;
  // Only the start of the message is fixed here; the cause that follows it is left open.
  std::string prefix;
};

class PollErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PollErrorTest, Fails) {
  const ErrorCase& c = GetParam();
  auto resp = DecodePollResponse(c.body);
  ASSERT_FALSE(resp.has_value());
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(resp.error().Message().rfind(c.prefix, 0), 0u) << resp.error().Message();
  EXPECT_GT(resp.error().Message().size(), c.prefix.size()) << "the cause is missing";
}

// Text that is no complete JSON value, or nests too deep, fails in the decode stage. After that an
// array root reports as legacy and other roots with the plain parse prefix. The too_deep body has
// balanced brackets, so its depth of 100000 is what makes it fail.
INSTANTIATE_TEST_SUITE_P(
    Errors, PollErrorTest,
    ::testing::Values(
        ErrorCase{"empty_body", "", "decode poll response: "},
        ErrorCase{"blanks_only", "  \n", "decode poll response: "},
        ErrorCase{"truncated", R"({"actions":[)", "decode poll response: "},
        ErrorCase{"too_deep", std::string(100000, '[') + std::string(100000, ']'),
                  "decode poll response: "},
        ErrorCase{"legacy_item_not_object", "[1]", "parse legacy poll response: "},
        ErrorCase{"legacy_id_not_text", R"([{"id":7}])", "parse legacy poll response: "},
        ErrorCase{"number", "42", "parse poll response: "},
        ErrorCase{"string", R"("actions")", "parse poll response: "},
        ErrorCase{"actions_not_list", R"({"actions":{}})", "parse poll response: "},
        ErrorCase{"parameters_not_object", R"({"actions":[{"parameters":[1]}]})",
                  "parse poll response: "},
        ErrorCase{"update_not_object", R"({"config_update":"x"})", "parse poll response: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The number under "deep" is 2^64 - 1, which fits an unsigned 64-bit integer, so a parser that
// kept integers would fail the float checks. As a double it rounds to 2^64, on both sides of the
// comparison.
TEST(PollResponseTest, DecodesAllSevenFieldsAndNumbersAsDoubles) {
  auto resp = DecodePollResponse(R"({"actions":[{
      "id":"act-1","type":"rate_limit_sender","tenant_id":"t-9","msp_id":"m-2",
      "parameters":{"account":"bob","Limit":50,"nested":{"n":[1,2.5,{"deep":18446744073709551615}]}},
      "expires_at":"2030-01-01T00:00:00Z","signature":"abc"}]})");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(resp->actions.size(), 1u);
  const SignedConfigAction& a = resp->actions[0];
  EXPECT_EQ(a.ID, "act-1");
  EXPECT_EQ(a.Type, "rate_limit_sender");
  EXPECT_EQ(a.TenantID, "t-9");
  EXPECT_EQ(a.MSPID, "m-2");
  EXPECT_EQ(a.ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(a.Signature, "abc");
  EXPECT_TRUE(a.Parameters["Limit"].is_number_float());
  EXPECT_EQ(a.Parameters["Limit"].get<double>(), 50.0);
  EXPECT_EQ(a.Parameters["account"], "bob");
  const auto& n = a.Parameters["nested"]["n"];
  EXPECT_TRUE(n[0].is_number_float());
  EXPECT_TRUE(n[2]["deep"].is_number_float());
  EXPECT_EQ(n[2]["deep"].get<double>(), 18446744073709551615.0);

  // The conversion must carry over the seven fields unchanged, with the parameters compared as a
  // whole JSON value.
  actionsign::Action converted = ToActionsignAction(a);
  EXPECT_EQ(converted.ID, a.ID);
  EXPECT_EQ(converted.Type, a.Type);
  EXPECT_EQ(converted.TenantID, a.TenantID);
  EXPECT_EQ(converted.MSPID, a.MSPID);
  EXPECT_EQ(converted.Parameters, a.Parameters);
  EXPECT_EQ(converted.ExpiresAt, a.ExpiresAt);
  EXPECT_EQ(converted.Signature, a.Signature);
}

// Absent and null parameters both end up as JSON null, while {} stays an object. The is_object
// check is needed because empty() alone is also true for null.
TEST(PollResponseTest, AbsentAndEmptyParametersStayDistinct) {
  auto resp = DecodePollResponse(R"([{"id":"a"},{"id":"b","parameters":null},{"id":"c","parameters":{}}])");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(resp->actions.size(), 3u);
  EXPECT_TRUE(resp->actions[0].Parameters.is_null());
  EXPECT_TRUE(resp->actions[1].Parameters.is_null());
  EXPECT_TRUE(resp->actions[2].Parameters.is_object());
  EXPECT_TRUE(resp->actions[2].Parameters.empty());
}

}  // namespace
}  // namespace talvo::apiclient
