// Signs actions with the reference control plane's independent signer
// (tools/devserver/sign.py) and checks that they verify here and that both
// sides build the same canonical payload.
#include <filesystem>

#include <gtest/gtest.h>

#include "actionsign/action_json.h"
#include "actionsign/canonical.h"
#include "actionsign/verifier.h"
#include "core/process.h"
#include "support/temp_dir.h"

namespace talvo::actionsign {
namespace {

constexpr char kKeyHex[] = "5f0c9a1be27d4c3fa8816e02d9b3c47e10ab5f6c7d8e9fa0b1c2d3e4f5061728";

const std::string kSigner = std::string(TALVO_SOURCE_DIR) + "/tools/devserver/sign.py";

// Inside single quotes the shell expands nothing. A quote in the text closes the quoting, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class CrossCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a tree without the script reports
    // a skip and not a failure.
    if (!std::filesystem::exists(kSigner)) GTEST_SKIP() << "no reference signer at " << kSigner;
    // The signer reads the same key that the test gives to its verifier; with two different keys
    // no comparison could succeed.
    talvo::testing::WriteTestFile(dir_.File("key"), kKeyHex);
  }

  // Runs the reference signer on `action_json`; `payload` asks for the
  // canonical payload instead of the signed action.
  std::string RunSigner(const std::string& action_json, bool payload) {
    // The action travels through a file on standard input, so its quotes, backslashes and
    // non-ASCII text never have to pass through shell quoting.
    talvo::testing::WriteTestFile(dir_.File("action.json"), action_json);
    std::string command = "python3 " + ShellQuote(kSigner) + " --key-file " +
                          ShellQuote(dir_.File("key")) + (payload ? " --payload" : "") + " < " +
                          ShellQuote(dir_.File("action.json"));
    ProcessResult r = RunShell(Context::Background().WithTimeout(std::chrono::seconds(30)), command);
    // The fatal ASSERT macros need a function that returns void. A failing signer is therefore
    // recorded here, and whatever it printed still goes back to the caller, whose own checks deal
    // with it.
    EXPECT_FALSE(r.error) << command << ": " << r.error->Message() << "\n" << r.stderr_text;
    return r.stdout_text;
  }

  talvo::testing::TempDir dir_;
};

TEST_F(CrossCheckTest, ReferenceSignedActionsVerifyHere) {
  // Gathers the places where two encoders easily part ways: null against empty parameters, offsets
  // and fractions in the expiry, numbers at the limits of precision and notation, escapes, and
  // keys whose order depends on comparing bytes.
  const char* actions[] = {
      R"({"id":"act-1","type":"rate_limit_sender","tenant_id":"t-9","msp_id":"m-2",
          "parameters":{"account":"bob","Limit":50},"expires_at":"2099-01-01T00:00:00Z"})",
      R"({"id":"act-2","type":"hold_queue","tenant_id":"t","msp_id":"m-2",
          "parameters":null,"expires_at":"2099-06-01T10:00:00+02:00"})",
      R"({"id":"act-3","type":"hold_queue","tenant_id":"t","msp_id":"m-2",
          "parameters":{},"expires_at":"2099-06-01T10:00:00.123456789Z"})",
      R"({"id":"act-4","type":"x","tenant_id":"","msp_id":"m-2","expires_at":"2099-01-01T00:00:00Z",
          "parameters":{"n":[1,1.0,1e0,0.0000001,1e21,0.000001,123456789,-0.0,1.5e300,
                              18446744073709551615,-9223372036854775808,0.1,2.5e-8],
                        "s":"a<b&c>d \"q\" \\ \n\r\t\b\f \u0001\u001f / \u007f é€ \u2028\u2029 😀",
                        "nested":{"z":{"b":1,"B":2,"a":{"y":null,"x":[{"k2":true,"k1":false}]}},
                                  "A":[]},
                        "Zed":"upper first","é":"non-ASCII key last"}})",
  };
  auto verifier = NewVerifierWithKey(kKeyHex, "m-2");
  ASSERT_TRUE(verifier.has_value());
  for (const char* text : actions) {
    std::string signed_json = RunSigner(text, false);
    auto signed_action = ParseAction(signed_json);
    ASSERT_TRUE(signed_action.has_value()) << signed_json;
    EXPECT_TRUE(verifier->Verify(*signed_action).has_value()) << signed_json;
    // An HMAC is deterministic, so both signers have to arrive at the same text.
    EXPECT_EQ(signed_action->Signature, verifier->sign(*signed_action));

    std::string their_payload = RunSigner(text, true);
    // Removes at most one newline, which ends the printed line and is not part of the payload.
    if (!their_payload.empty() && their_payload.back() == '\n') their_payload.pop_back();
    auto action = ParseAction(text);
    ASSERT_TRUE(action.has_value());
    // Compared as well as the signatures because a payload mismatch shows where the two sides
    // differ, while a wrong HMAC shows only that they do.
    EXPECT_EQ(buildCanonicalPayload(*action), their_payload);

    Action tampered = *signed_action;
    // Appending changes the tenant even in act-4, where it is empty, so each action gets a payload
    // its signature does not cover.
    tampered.TenantID += "x";
    EXPECT_FALSE(verifier->Verify(tampered).has_value());
  }
}

}  // namespace
}  // namespace talvo::actionsign
