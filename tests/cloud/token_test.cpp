#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/client_credentials.h"
#include "cloud/jwt.h"
#include "cloud/service_account.h"
#include "cloud/token.h"
#include "cloud_test_helpers.h"

namespace talvo::cloud {
namespace {

using namespace testing;

TEST(TokenTest, ValidNeedsMoreThanSixtySecondsLeft) {
  Time now = FromUnix(1'700'000'000);
  struct Case {
    std::string token;
    int64_t expires_after;
    bool valid;
  } cases[] = {{"", 3600, false}, {"t", 3600, true}, {"t", 61, true}, {"t", 60, false}, {"t", -5, false}};
  for (const Case& c : cases) {
    cloud::Token t{.AccessToken = c.token, .ExpiresAt = FromUnix(1'700'000'000 + c.expires_after)};
    EXPECT_EQ(t.Valid(now), c.valid) << c.token << " " << c.expires_after;
  }
}

TEST(TokenTest, SanitizeResponseTrimsAndCutsAt200Bytes) {
  std::string exactly200(200, 'a');
  EXPECT_EQ(sanitizeResponse("  \n" + exactly200 + "\t\n"), exactly200);
  EXPECT_EQ(sanitizeResponse(exactly200 + "b"), exactly200 + "...");
  EXPECT_EQ(sanitizeResponse(" \r\n "), "");
}

TEST(TokenTest, ParseTokenAnswer) {
  struct Case {
    std::string body;
    std::string error;  // "" = success
    int64_t lifetime_s;
  } cases[] = {
      {R"({"access_token":"a","expires_in":3599,"token_type":"Bearer"})", "", 3599},
      {R"({"access_token":"a","expires_in":0})", "", 3600},
      {R"({"access_token":"a"})", "", 3600},
      {R"({"access_token":"a","expires_in":-20})", "", 3600},
      {R"({"access_token":"","expires_in":10})", "token endpoint returned empty access_token", 0},
      {R"({"expires_in":10})", "token endpoint returned empty access_token", 0},
      {R"({"access_token":5})", "parse token response: access_token is not a string", 0},
      {R"({"access_token":"a","expires_in":"10"})", "parse token response: expires_in is not an integer", 0},
      {"not json", "parse token response: invalid JSON: *", 0},
      {"[1]", "parse token response: answer is not a JSON object", 0},
      {std::string(10000, '['), "parse token response: invalid JSON: nesting deeper than 64 levels", 0},
      {R"({"access_token":"a","x":")" + std::string(kMaxTokenAnswerBytes, 'x') + "\"}",
       "parse token response: invalid JSON: document of *", 0},
  };
  for (const Case& c : cases) {
    auto answer = parseTokenAnswer(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.has_value()) << c.body << ": " << answer.error().Message();
      EXPECT_EQ(answer->access_token, "a");
      EXPECT_EQ(answer->lifetime, std::chrono::seconds(c.lifetime_s)) << c.body;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.body;
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(answer.error().Message().starts_with(c.error.substr(0, c.error.size() - 1)))
            << answer.error().Message();
      } else {
        EXPECT_EQ(answer.error().Message(), c.error);
      }
    }
  }
}

// A token endpoint on loopback TLS that counts its requests.
class TokenEndpoint {
 public:
  explicit TokenEndpoint(std::function<CannedResponse(const SeenRequest&)> answer)
      : server_([this, answer](const SeenRequest& r) {
                  ++requests_;
                  return answer(r);
                },
                LocalhostTLS().cert, LocalhostTLS().key) {}
  std::string URL(const std::string& path = "/tenant-1/oauth2/v2.0/token") const { return server_.URL(path); }
  int requests() const { return requests_; }
  std::vector<SeenRequest> seen() const { return server_.requests(); }

 private:
  std::atomic<int> requests_{0};
  TestServer server_;
};

CannedResponse TokenAnswer(const std::string& token, int expires_in) {
  return CannedResponse{.status = 200,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = fmt::format(R"({{"access_token":"{}","expires_in":{},"token_type":"Bearer"}})",
                                            token, expires_in)};
}

std::unique_ptr<ClientCredentialsManager> NewCCManager(const TokenEndpoint& endpoint) {
  auto m = NewClientCredentialsManager({.TokenURL = endpoint.URL(),
                                        .ClientID = "app-id",
                                        .ClientSecret = "s3cr&t",
                                        .Scope = "https://graph.example/.default",
                                        .ExtraCAFile = LocalhostTLS().cert});
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

TEST(ClientCredentialsManagerTest, PostsTheFormAndReusesTheTokenWithinItsLifetime) {
  TokenEndpoint endpoint([](const SeenRequest&) { return TokenAnswer("tok-1", 3600); });
  auto m = NewCCManager(endpoint);
  for (int i = 0; i < 3; ++i) {
    auto token = m->Token();
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(*token, "tok-1");
  }
  EXPECT_EQ(endpoint.requests(), 1);
  auto seen = endpoint.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/tenant-1/oauth2/v2.0/token");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body,
            "client_id=app-id&client_secret=s3cr%26t&grant_type=client_credentials&"
            "scope=https%3A%2F%2Fgraph.example%2F.default");
}

TEST(ClientCredentialsManagerTest, ATokenOfSixtySecondsOrLessIsRenewedAtEveryCall) {
  std::atomic<int> n{0};
  TokenEndpoint endpoint([&](const SeenRequest&) { return TokenAnswer("tok-" + std::to_string(++n), 60); });
  auto m = NewCCManager(endpoint);
  EXPECT_EQ(m->Token().value_or("?"), "tok-1");
  EXPECT_EQ(m->Token().value_or("?"), "tok-2");
  EXPECT_EQ(endpoint.requests(), 2);
}

TEST(ClientCredentialsManagerTest, ConcurrentCallersShareOneRefresh) {
  TokenEndpoint endpoint([](const SeenRequest&) {
    CannedResponse r = TokenAnswer("shared", 3600);
    r.delay = std::chrono::milliseconds(150);
    return r;
  });
  auto m = NewCCManager(endpoint);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (m->Token().value_or("") == "shared") ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(endpoint.requests(), 1);
}

TEST(ClientCredentialsManagerTest, ErrorsNameTheStepAndNeverTheSecret) {
  std::string long_json = "  " + FilledBody(500) + "\n";
  struct Case {
    CannedResponse answer;
    std::string error;  // exact, or a prefix when ending in "*"
  } cases[] = {
      {{.status = 401, .body = long_json}, "token endpoint returned 401: " + FilledBody(500).substr(0, 200) + "..."},
      {{.status = 400, .body = R"({"error":"invalid_client"})"},
       R"(token endpoint returned 400: {"error":"invalid_client"})"},
      {{.status = 200, .body = "<html>"}, "parse token response: *"},
      {{.status = 200, .body = R"({"access_token":""})"}, "token endpoint returned empty access_token"},
      {{.status = 200, .body = std::string(70000, ' ')}, "read token response: *"},
  };
  for (const Case& c : cases) {
    TokenEndpoint endpoint([&](const SeenRequest&) { return c.answer; });
    auto m = NewCCManager(endpoint);
    auto token = m->Token();
    ASSERT_FALSE(token.has_value()) << c.error;
    const std::string& text = token.error().Message();
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    // Errors are not cached: the next call asks again.
    (void)m->Token();
    EXPECT_EQ(endpoint.requests(), 2) << c.error;
  }
}

TEST(ClientCredentialsManagerTest, TransportFailure) {
  auto m = NewClientCredentialsManager({.TokenURL = "https://127.0.0.1:1/token", .ClientID = "a", .ClientSecret = "b"});
  ASSERT_TRUE(m.has_value());
  auto token = (*m)->Token();
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Message().starts_with("token request: ")) << token.error().Message();
}

// ---- keys and JWTs ----

TEST(ParseRSAPrivateKeyTest, Forms) {
  std::string escaped = RSAKeyPKCS8();
  for (size_t pos = 0; (pos = escaped.find('\n', pos)) != std::string::npos;) escaped.replace(pos, 1, "\\n");
  struct Case {
    std::string name;
    std::string pem;
    std::string error;  // "" = success; a prefix when ending in "*"
  } cases[] = {
      {"pkcs8", RSAKeyPKCS8(), ""},
      {"pkcs1", RSAKeyPKCS1(), ""},
      {"escaped line breaks", escaped, ""},
      {"text before the block", "comment\n" + RSAKeyPKCS1(), ""},
      {"ec in pkcs8", ECKeyPKCS8(), "PKCS8 key is not RSA (got EC)"},
      {"no pem", "MIIEvQIBADANBg", "failed to decode PEM block from private key"},
      {"empty", "", "failed to decode PEM block from private key"},
      {"other label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "unsupported PEM block type \"CERTIFICATE\", expected PRIVATE KEY or RSA PRIVATE KEY"},
      {"bad pkcs8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "parse PKCS8 private key: *"},
      {"bad pkcs1", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "parse PKCS1 private key: *"},
  };
  for (const Case& c : cases) {
    auto key = parseRSAPrivateKey(c.pem);
    if (c.error.empty()) {
      EXPECT_TRUE(key.has_value()) << c.name << ": " << key.error().Message();
      continue;
    }
    ASSERT_FALSE(key.has_value()) << c.name;
    const std::string& text = key.error().Message();
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
    EXPECT_EQ(text.find("MII"), std::string::npos) << c.name << ": key material in " << text;
  }
}

TEST(BuildSignedJWTTest, HeaderClaimsAndSignatureCheckedByOpenSSL) {
  std::string claims = R"({"aud":"x","iat":1})";
  auto jwt = buildSignedJWT("kid-1", RSAKeyPKCS1(), claims);
  ASSERT_TRUE(jwt.has_value()) << jwt.error().Message();
  EXPECT_EQ(jwt->find('='), std::string::npos);
  EXPECT_EQ(JWTPart(*jwt, 0), R"({"alg":"RS256","kid":"kid-1","typ":"JWT"})");
  EXPECT_EQ(JWTPart(*jwt, 1), claims);
  EXPECT_TRUE(VerifiedByOpenSSL(*jwt));

  auto empty_kid = buildSignedJWT("", RSAKeyPKCS8(), claims);
  ASSERT_TRUE(empty_kid.has_value());
  EXPECT_EQ(JWTPart(*empty_kid, 0), R"({"alg":"RS256","kid":"","typ":"JWT"})");

  auto ec = buildSignedJWT("k", ECKeyPKCS8(), claims);
  ASSERT_FALSE(ec.has_value());
  EXPECT_EQ(ec.error().Message(), "parse RSA private key: PKCS8 key is not RSA (got EC)");
}

// ---- service account ----

std::string KeyFileJSON(const std::string& token_uri, const std::string& type = "service_account",
                        const std::string& email = "robot@proj.iam.example") {
  nlohmann::json key = {{"type", type},
                        {"project_id", "proj"},
                        {"private_key_id", "key-7"},
                        {"private_key", RSAKeyPKCS8()},
                        {"client_email", email},
                        {"client_id", "1"},
                        {"token_uri", token_uri}};
  return key.dump();
}

TEST(ServiceAccountManagerTest, KeyFileErrors) {
  talvo::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // "" = no file
    std::string error;
  } cases[] = {
      {"missing file", "", "read service account key: open " + dir.File("missing file") + ": no such file or directory"},
      {"not json", "{", "parse service account key: invalid JSON: *"},
      {"nested", std::string(1000, '['), "parse service account key: invalid JSON: nesting deeper than 64 levels"},
      {"wrong type", KeyFileJSON("", "authorized_user"),
       "service account JSON type must be 'service_account', got \"authorized_user\""},
      {"no email", KeyFileJSON("", "service_account", ""),
       "service account key missing required fields (client_email, private_key)"},
  };
  for (const Case& c : cases) {
    std::string path = dir.File(c.name);
    if (!c.content.empty()) talvo::testing::WriteTestFile(path, c.content);
    auto m = NewServiceAccountManager({.ServiceAccountJSONPath = path});
    ASSERT_FALSE(m.has_value()) << c.name;
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(m.error().Message().starts_with(c.error.substr(0, c.error.size() - 1))) << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), c.error) << c.name;
    }
  }
  auto m = NewServiceAccountManager({});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "service_account_json_path is required");
}

TEST(ServiceAccountManagerTest, WarnsAboutAKeyFileOthersCanRead) {
  talvo::testing::TempDir dir;
  std::string path = dir.File("key.json");
  talvo::testing::WriteTestFile(path, KeyFileJSON(""));
  for (mode_t mode : {0600, 0640}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ScopedCapture capture;
    auto m = NewServiceAccountManager({.ServiceAccountJSONPath = path});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ((*m)->TokenURL(), kDefaultGoogleTokenURL);
    auto records = capture.logger().records();
    bool warned = false;
    for (const auto& r : records) {
      if (r.msg != "service account key file has overly permissive permissions") continue;
      warned = true;
      EXPECT_EQ(r.fields.at(0), (std::pair<std::string, std::string>{"path", path}));
      EXPECT_EQ(r.fields.at(1), (std::pair<std::string, std::string>{"mode", "0640"}));
    }
    EXPECT_EQ(warned, mode == 0640);
    EXPECT_EQ(capture.logger().AllText().find("PRIVATE"), std::string::npos);
  }
}

TEST(ServiceAccountManagerTest, ClaimsOrderSubAndScopes) {
  talvo::testing::TempDir dir;
  std::string path = dir.File("key.json");
  talvo::testing::WriteTestFile(path, KeyFileJSON("https://tok.example/token"));
  auto plain = NewServiceAccountManager({.ServiceAccountJSONPath = path, .Scopes = {"s1", "s2"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->claimsJSON(1000),
            R"({"aud":"https://tok.example/token","exp":4600,"iat":1000,"iss":"robot@proj.iam.example","scope":"s1 s2"})");
  auto delegated = NewServiceAccountManager(
      {.ServiceAccountJSONPath = path, .DelegatedAdminEmail = "admin@corp.example", .Scopes = {"s1"}});
  ASSERT_TRUE(delegated.has_value());
  EXPECT_EQ((*delegated)->claimsJSON(1000),
            R"({"aud":"https://tok.example/token","exp":4600,"iat":1000,"iss":"robot@proj.iam.example",)"
            R"("scope":"s1","sub":"admin@corp.example"})");
}

TEST(ServiceAccountManagerTest, ExchangesASignedAssertionForAToken) {
  TokenEndpoint endpoint([](const SeenRequest&) { return TokenAnswer("gtok", 3600); });
  talvo::testing::TempDir dir;
  std::string path = dir.File("key.json");
  talvo::testing::WriteTestFile(path, KeyFileJSON(endpoint.URL("/token")));
  auto m = NewServiceAccountManager({.ServiceAccountJSONPath = path,
                                     .DelegatedAdminEmail = "admin@corp.example",
                                     .Scopes = {"https://scope.example/a"},
                                     .ExtraCAFile = LocalhostTLS().cert});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ((*m)->Token().value_or("?"), "gtok");
  EXPECT_EQ((*m)->Token().value_or("?"), "gtok");
  ASSERT_EQ(endpoint.requests(), 1);
  SeenRequest r = endpoint.seen().at(0);
  EXPECT_EQ(r.target, "/token");
  EXPECT_TRUE(r.body.starts_with("assertion="));
  EXPECT_EQ(FormValue(r.body, "grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  std::string jwt = FormValue(r.body, "assertion");
  EXPECT_TRUE(VerifiedByOpenSSL(jwt));
  EXPECT_EQ(JWTPart(jwt, 0), R"({"alg":"RS256","kid":"key-7","typ":"JWT"})");
  auto claims = nlohmann::json::parse(JWTPart(jwt, 1));
  EXPECT_EQ(claims["aud"], endpoint.URL("/token"));
  EXPECT_EQ(claims["sub"], "admin@corp.example");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
}

TEST(ServiceAccountManagerTest, AnECKeyFailsAtTheFirstToken) {
  talvo::testing::TempDir dir;
  std::string path = dir.File("key.json");
  nlohmann::json key = nlohmann::json::parse(KeyFileJSON("https://127.0.0.1:1/token"));
  key["private_key"] = ECKeyPKCS8();
  talvo::testing::WriteTestFile(path, key.dump());
  auto m = NewServiceAccountManager({.ServiceAccountJSONPath = path});
  ASSERT_TRUE(m.has_value());
  auto token = (*m)->Token();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "build JWT: parse RSA private key: PKCS8 key is not RSA (got EC)");
}

}  // namespace
}  // namespace talvo::cloud
