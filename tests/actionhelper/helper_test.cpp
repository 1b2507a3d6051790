// The helper's conversation with the agent over a real Unix socket: who may
// talk to it, what it refuses even when the agent passed the action on, and
// that its results reach the agent whole.
#include "actionhelper/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"
#include "executor/helper_client.h"
#include "executor/helper_protocol.h"
#include "support/temp_dir.h"

namespace talvo::actionhelper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kHelperKey[] = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Has the same form as kHelperKey, 64 hex digits, so a verifier can be built from it and the
// mismatch shows up only when signatures are compared.
constexpr char kOtherKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Signs last, because the signature covers the other fields as they stand at that moment. The
// distant expiry and the msp id shared with the helper's configuration keep those two checks out
// of the way, so a refusal comes from what the test chose: key, type or parameters. The key must
// be well formed, as the verifier is dereferenced at once.
actionsign::Action Signed(const char* key, std::string id, std::string type, json params) {
  actionsign::Action a;
  a.ID = std::move(id);
  a.Type = std::move(type);
  a.TenantID = "tenant";
  a.MSPID = "msp-1";
  a.ExpiresAt = "2099-01-01T00:00:00Z";
  a.Parameters = std::move(params);
  a.Signature = actionsign::NewVerifierWithKey(key, "msp-1")->sign(a);
  return a;
}

// A helper serving connections on a socket in a temporary directory, one at
// a time on its own thread, as systemd's Accept=yes would start it.
class HelperFixture : public ::testing::Test {
 protected:
  // Builds a helper that admits one peer uid. Binding and listening are finished before the thread
  // starts, so a test may connect as soon as this returns; the connection waits in the backlog
  // until it is accepted.
  void StartHelper(uid_t agent_uid) {
    HelperConfig cfg;
    cfg.agent_user = "agent";
    cfg.signing_key = kHelperKey;
    cfg.msp_id = "msp-1";
    cfg.state_dir = dir_.path();
    // The helper's own commands: they append to a file, so a test can count
    // how often they ran.
    cfg.templates["disable_account"] = {"echo disabled {{.Account}} >> " + Ran() + "; echo done", 5s};
    // Sleeps for five seconds under a limit of one, so the command cannot end by itself in time.
    cfg.templates["slow"] = {"sleep 5", 1s};
    helper_ = std::move(*Helper::New(cfg, agent_uid));

    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Socket().c_str());
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd_, 8), 0);
    server_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        helper_->ServeConnection(Context::Background(), fd);
        ::close(fd);
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept4, which makes its loop return,
  // and closing the descriptor alone would not do that on Linux. The join has to come before
  // server_ is destroyed, since destroying a joinable std::thread terminates the process.
  void TearDown() override {
    if (listen_fd_ >= 0) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      ::close(listen_fd_);
    }
    if (server_.joinable()) server_.join();
  }

  std::string Socket() const { return dir_.File("helper.sock"); }
  std::string Ran() const { return dir_.File("ran"); }
  // A file that cannot be read counts as empty text, so comparing with an empty string shows that
  // no command has written anything.
  std::string RanText() const {
    auto text = ReadFile(Ran());
    return text ? *text : "";
  }

  // The agent's executor, holding `agent_key`, forwarding to the helper.
  executor::ExecResult ThroughAgent(const char* agent_key, const actionsign::Action& a) {
    // The command texts differ from the helper's on purpose: if the agent ran its own template,
    // stdout would not be "done" and the file behind Ran() would stay empty.
    executor::Templates agent_templates;
    agent_templates["disable_account"] = {"agent-side text is not what runs {{.Account}}", 5s};
    agent_templates["slow"] = {"x", 1s};
    // A new executor for each call, so nothing held in this object can explain why a repeated
    // action is refused.
    executor::Executor exec(*actionsign::NewVerifierWithKey(agent_key, "msp-1"), agent_templates);
    exec.SetHelperSocket(Socket());
    return exec.Execute(Context::Background(), a);
  }

  // Sends raw bytes as the request and returns the decoded answer.
  Result<executor::ExecResult> RawExchange(std::string_view frame_bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Socket().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail("connect");
    (void)::send(fd, frame_bytes.data(), frame_bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The sending side is already shut down, so a helper waiting for the rest of a frame meets end
    // of stream instead of blocking. The 20 seconds bound the wait should no answer come.
    auto frame = executor::ReadFrame(Context::Background().WithTimeout(20s), fd, executor::kMaxAnswerFrame);
    ::close(fd);
    // An error from this function means that no usable answer arrived; a refusal by the helper is
    // an answer like any other, with status "failed".
    if (!frame) return Fail(frame.error());
    return executor::DecodeHelperAnswer(*frame);
  }

  // Puts the payload's length in front as four bytes, most significant first: "garbage" has 7
  // characters, so the frame is 00 00 00 07 followed by the text.
  std::string Framed(std::string_view payload) {
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + std::string(payload);
  }

  // Gives empty text when there are no details or they have no error entry, so a run that
  // succeeded fails the comparison instead of dereferencing an empty value.
  std::string ErrorOf(const executor::ExecResult& r) {
    return r.Details ? r.Details->value("error", "") : "";
  }

  // Declared before helper_ and so destroyed after it: the helper's state directory outlives the
  // helper.
  testing::TempDir dir_;
  std::unique_ptr<Helper> helper_;
  // Stays -1 until StartHelper opens the socket, which tells TearDown whether there is anything to
  // shut down.
  int listen_fd_ = -1;
  std::thread server_;
};

TEST_F(HelperFixture, RunsItsOwnTemplateAndReturnsTheWholeResult) {
  // The test process plays the agent, so its own uid is the one to admit.
  StartHelper(::getuid());
  auto r = ThroughAgent(kHelperKey, Signed(kHelperKey, "a1", "disable_account", {{"Account", "alice@shop.example"}}));
  EXPECT_EQ(r.Status, "completed") << (r.Details ? r.Details->dump() : "");
  // Only the second echo reaches stdout; the first is redirected into the file that RanText reads.
  EXPECT_EQ(r.Stdout, "done\n");
  EXPECT_EQ(RanText(), "disabled alice@shop.example\n");
  EXPECT_GT(r.Duration.count(), 0);
}

// The agent holds a key the helper does not trust (a forged action, or a
// compromised agent's key): the agent's own check passes, the helper's
// refuses, and nothing runs.
TEST_F(HelperFixture, RefusesAForgedSignatureTheAgentPassedOn) {
  StartHelper(::getuid());
  auto r = ThroughAgent(kOtherKey, Signed(kOtherKey, "a2", "disable_account", {{"Account", "bob"}}));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(ErrorOf(r), "signature_verification_failed");
  // An unsigned request ends in the same error code, so it is the reason that ties this refusal to
  // the signature's value.
  EXPECT_EQ(r.Details->value("reason", ""), "invalid action signature");
  EXPECT_EQ(RanText(), "");
}

TEST_F(HelperFixture, RunsAnActionOnceHoweverOftenItIsPresented) {
  StartHelper(::getuid());
  auto a = Signed(kHelperKey, "a3", "disable_account", {{"Account", "carol"}});
  EXPECT_EQ(ThroughAgent(kHelperKey, a).Status, "completed");
  // Signature and expiry are still good the second time, so the refusal rests on the action having
  // been seen before. The single line in the file confirms that the command did not run again.
  auto again = ThroughAgent(kHelperKey, a);
  EXPECT_EQ(again.Status, "failed");
  EXPECT_EQ(ErrorOf(again), "replayed_action");
  EXPECT_EQ(RanText(), "disabled carol\n");
}

TEST_F(HelperFixture, AnswersNothingToAnotherUser) {
  // Expects a uid one above the test's own, which makes this process the wrong peer although its
  // action is correctly signed.
  StartHelper(::getuid() + 1);
  auto r = ThroughAgent(kHelperKey, Signed(kHelperKey, "a4", "disable_account", {{"Account", "dave"}}));
  EXPECT_EQ(r.Status, "failed");
  // The agent could connect but got no answer, hence this code and not action_helper_unavailable,
  // which stands for a socket it could not reach.
  EXPECT_EQ(ErrorOf(r), "action_helper_failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(RanText(), "");
}

// Requests that do not come through the agent's checks at all.
TEST_F(HelperFixture, ChecksEveryRequestItself) {
  StartHelper(::getuid());
  // The length cases work on the frame header. 7f ff ff ff announces 2147483647 bytes and sends
  // none. The "cut short" frame announces the 13 bytes of its JSON, but keeping 8 bytes in all
  // leaves 4 for the header and 4 of payload. The last two cases are properly signed with the
  // helper's key, so they get past the signature check and fail on the parameter or the type.
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"not json", Framed("garbage"), "malformed_request"},
      {"no action", Framed(R"({"x":1})"), "malformed_request"},
      {"announced length over the limit", std::string("\x7f\xff\xff\xff", 4), "malformed_request"},
      {"cut short", Framed(R"({"action":{}})").substr(0, 8), "malformed_request"},
      {"unsigned", Framed(R"({"action":{"id":"x","type":"disable_account","msp_id":"msp-1"}})"),
       "signature_verification_failed"},
      {"bad parameter",
       Framed(executor::EncodeHelperRequest(
           Signed(kHelperKey, "a5", "disable_account", {{"Account", "eve;reboot"}}))),
       "parameter_sanitization_failed"},
      {"type the helper does not have",
       Framed(executor::EncodeHelperRequest(Signed(kHelperKey, "a6", "usermod", {{"Account", "eve"}}))),
       "unknown_action_type"},
  };
  // One helper answers all the cases in turn, so a malformed request must not keep it from serving
  // the next.
  for (const auto& c : cases) {
    auto r = RawExchange(c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Status, "failed") << c.name;
    EXPECT_EQ(ErrorOf(*r), c.error) << c.name;
  }
  EXPECT_EQ(RanText(), "");
}

TEST_F(HelperFixture, TimeOutIsTheHelpersTemplates) {
  StartHelper(::getuid());
  auto r = ThroughAgent(kHelperKey, Signed(kHelperKey, "a7", "slow", nullptr));
  EXPECT_EQ(r.Status, "failed");
  // A process ended by a signal has no exit status of its own, so the code is -1 and the signal
  // becomes the error text.
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(ErrorOf(r), "signal: killed");
}

TEST(HelperClient, ReportsAnUnreachableHelper) {
  testing::TempDir dir;
  // Nothing listens at this path, so the attempt ends at the connection, before any request could
  // be delivered.
  auto r = executor::ForwardToHelper(Context::Background(), dir.File("none.sock"),
                                     Signed(kHelperKey, "a8", "disable_account", nullptr));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Details->value("error", ""), "action_helper_unavailable");
}

// A helper that dies after reading the request (killed mid-action).
TEST(HelperClient, ReportsAHelperThatDiesMidAction) {
  testing::TempDir dir;
  std::string path = dir.File("h.sock");
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 1), 0);
  // The thread reads the whole request before it closes the connection. The client's send
  // therefore succeeds and the failure falls on reading the answer, which is what the reason
  // checked below says.
  std::thread dying([&] {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    (void)executor::ReadFrame(Context::Background(), fd, executor::kMaxRequestFrame);
    ::close(fd);
  });
  auto r = executor::ForwardToHelper(Context::Background(), path,
                                     Signed(kHelperKey, "a9", "disable_account", nullptr));
  // Joined before the listening socket is closed, because the thread uses listen_fd by reference.
  dying.join();
  ::close(listen_fd);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Details->value("error", ""), "action_helper_failed");
  EXPECT_EQ(r.Details->value("reason", ""), "read answer: connection closed");
}

TEST(HelperProtocol, AnswerKeepsEveryFieldAndReplacesInvalidUTF8) {
  executor::ExecResult r;
  r.Status = "failed";
  r.ExitCode = 3;
  r.Stdout = "out\xff";
  r.Stderr = "err";
  r.Duration = 1500ms;
  r.Details = json{{"error", "exit status 3"}, {"output_truncated", true}};
  auto back = executor::DecodeHelperAnswer(executor::EncodeHelperAnswer(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, "failed");
  EXPECT_EQ(back->ExitCode, 3);
  // The byte ff cannot occur in UTF-8 and JSON text has to be valid Unicode, so it comes back as
  // U+FFFD, encoded as ef bf bd. The text around it is kept.
  EXPECT_EQ(back->Stdout, "out\xef\xbf\xbd");
  EXPECT_EQ(back->Stderr, "err");
  EXPECT_EQ(back->Duration, 1500ms);
  EXPECT_EQ(*back->Details, *r.Details);
  EXPECT_FALSE(executor::DecodeHelperAnswer(R"({"status":"done"})"));
}

TEST(HelperProtocol, RequestCarriesTheActionAsSigned) {
  auto a = Signed(kHelperKey, "p1", "rate_limit_sender", {{"Account", "a@b"}, {"Limit", 50}});
  // Verifying after the round trip checks the signed fields together: if Limit came back as the
  // string "50" instead of the number, the canonical payload and with it the HMAC would change.
  auto back = executor::DecodeHelperRequest(executor::EncodeHelperRequest(a));
  ASSERT_TRUE(back);
  EXPECT_TRUE(actionsign::NewVerifierWithKey(kHelperKey, "msp-1")->Verify(*back));
}

}  // namespace
}  // namespace talvo::actionhelper
