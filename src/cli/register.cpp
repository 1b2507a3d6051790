// The `register` command: provisions this agent with the control plane in
// one interactive run and writes its configuration file.
#include "cli/action_table.h"
#include "cli/register.h"

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/password.h"
#include "cli/prompt.h"
#include "config/config.h"
#include "core/context.h"
#include "core/file.h"
#include "core/json_reader.h"
#include "detect/text.h"
#include "http/client.h"
#include "json/writer.h"

// The public addresses offered as defaults; a package build may set others.
#ifndef TALVO_DEFAULT_CONTROL_PLANE_URL
#define TALVO_DEFAULT_CONTROL_PLANE_URL "https://control.talvo.io"
#endif
#ifndef TALVO_DEFAULT_INGESTION_URL
#define TALVO_DEFAULT_INGESTION_URL "https://ingest.talvo.io"
#endif

namespace talvo::cli {
namespace {

// Caps how much of a refused answer is repeated in an error message.
constexpr size_t kShownBodyBytes = 4096;
// The login and registration answers are a few hundred bytes; a larger one
// is refused while it is read, and never parsed.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// Ends the command: the message on standard error, exit status 1.
struct Failure {
  // Printed as it stands, so each message brings its own "error: " prefix.
  std::string message;
};
// Either a step's value or the failure that ends the command; registerDialogue hands a failure up
// unchanged and RunRegister prints it.
template <typename T>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> fail(std::string message) { return std::unexpected<Failure>(Failure{std::move(message)}); }

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// There is no second try: the answer arrives trimmed, so blanks alone count as empty, as does the
// end of input, and either ends the command.
Step<std::string> required(const std::string& label, const std::string& what) {
  std::string answer = PromptInput(label, "");
  if (answer.empty()) return fail(fmt::format("error: {} is required", what));
  return answer;
}

http::ClientOptions clientOptions() {
  // The body cap is the same constant responseObject passes to ReadJson, so the transfer and the
  // parser work to one limit.
  http::ClientOptions options{.timeout = std::chrono::seconds(15), .max_body_bytes = kMaxAnswerBytes};
  // Extra trusted roots, as the daemon takes them (test and private CAs).
  if (const char* ca = std::getenv("TALVO_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') {
    options.extra_ca_file = ca;
  }
  return options;
}

// A string member of a leniently read response: missing or null leaves it
// empty; another type is an error.
std::optional<std::string> member(const nlohmann::json& obj, const char* key, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    error = fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The response body as an object (null counts as an empty one); an error
// text when it is no JSON object. The body is read by the shared reader of
// outside JSON, with its depth limit.
std::optional<nlohmann::json> responseObject(const std::string& body, std::string& error) {
  auto read = ReadJson(body, JsonLimits{.max_bytes = kMaxAnswerBytes});
  if (!read) {
    error = fmt::format("invalid JSON in response body: {}", read.error().Message());
    return std::nullopt;
  }
  nlohmann::json doc = std::move(*read);
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) {
    error = fmt::format("json: cannot unmarshal {} into an object", doc.type_name());
    return std::nullopt;
  }
  return doc;
}

// The start of an answer's body, safe to show on the terminal.
std::string bodyHead(const std::string& body) {
  return detect::ForTerminal(std::string_view(body).substr(0, std::min(body.size(), kShownBodyBytes)));
}

// Exchanges the email and password for an access token. The caller's `password` is wiped as soon
// as the request body has been built, so it is empty afterwards whether or not the login succeeds.
// Any status but 200 is a failure, reported with the start of the answer.
Step<std::string> login(http::Client& client, const std::string& cp_url, const std::string& email, std::string& password) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Field("email", email);
  w.Field("password", password);
  w.EndObject();
  WipeSecret(password);
  http::Request req{.method = "POST",
                    .url = cp_url + "/api/auth/login",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::move(body)};
  auto resp = client.Do(Context::Background(), req);
  // The request body holds the password too, so it is wiped before the result is examined, which
  // covers the failure returns as well.
  WipeSecret(req.body);
  if (!resp) return fail(fmt::format("error: login request failed: {}", resp.error()));
  if (resp->status != 200) {
    return fail(fmt::format("error: login failed (HTTP {}): {}", resp->status, bodyHead(resp->body)));
  }
  std::string error;
  auto obj = responseObject(resp->body, error);
  std::optional<std::string> token;
  // Runs only on a parsed object, so `error` keeps the text of whichever step failed first.
  if (obj) token = member(*obj, "access_token", error);
  if (!token) return fail(fmt::format("error: failed to parse login response: {}", error));
  return *token;
}

// Creates the agent under the tenant with the token from login, and returns the id and keys that
// generateConfigYAML later writes. The tenant is text the operator typed and becomes part of the
// URL's path, hence TenantPathSegment: "a/b" has to stay one segment. The other values travel in
// the JSON body.
Step<registerResponse> registerAgent(http::Client& client, const std::string& cp_url, const std::string& tenant,
                               const std::string& access_token, const std::string& name,
                               const std::string& server_id, const std::vector<std::string>& capabilities) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Field("name", name);
  w.Field("server_id", server_id);
  w.Key("capabilities");
  w.BeginArray();
  for (const std::string& c : capabilities) w.String(c);
  w.EndArray();
  w.EndObject();
  http::Request req{.method = "POST",
                    .url = cp_url + "/api/tenants/" + TenantPathSegment(tenant) + "/agents",
                    .headers = {{"Authorization", "Bearer " + access_token}, {"Content-Type", "application/json"}},
                    .body = std::move(body)};
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return fail(fmt::format("error: registration request failed: {}", resp.error()));
  if (resp->status != 200 && resp->status != 201) {
    return fail(fmt::format("error: registration failed (HTTP {}): {}", resp->status, bodyHead(resp->body)));
  }
  std::string error;
  registerResponse r;
  bool ok = false;
  if (auto obj = responseObject(resp->body, error)) {
    ok = true;
    // Each JSON key is paired with the field it fills. The first member of a wrong type stops the
    // loop with `error` naming it, and the partly filled `r` is then not returned. A missing or
    // null member leaves its field empty and the loop goes on.
    for (auto [key, field] : {std::pair{"id", &r.id}, {"token", &r.token}, {"signing_key", &r.signing_key},
                              {"hmac_key", &r.hmac_key}, {"msp_id", &r.msp_id}}) {
      auto v = member(*obj, key, error);
      if (!v) {
        ok = false;
        break;
      }
      *field = std::move(*v);
    }
  }
  if (!ok) return fail(fmt::format("error: failed to parse registration response: {}", error));
  return r;
}

// Returns the findings the operator accepts; empty means nothing was detected or the only finding
// was declined. The two questions have opposite defaults: a single finding needs an explicit yes,
// while for several a bare Enter, or the end of input, selects all.
std::vector<detect::DetectionResult> chooseCollectors() {
  fmt::print("\nDetecting mail server...\n");
  std::fflush(stdout);
  std::vector<detect::DetectionResult> findings = detect::NewSystemDetector().DetectAll();
  if (findings.empty()) {
    fmt::print("  No mail server detected \xE2\x80\x94 will use default Postfix config.\n");
    return {};
  }
  for (size_t i = 0; i < findings.size(); ++i) {
    fmt::print("  [{}] {}: {}\n", i + 1, findings[i].suggested ? "Suggested" : "Detected",
               detect::ForTerminal(findings[i].description));
  }
  if (findings.size() == 1) {
    if (Confirm("Use detected configuration?")) return findings;
    return {};
  }
  // Numbers count from 1, as in the list printed above: with three findings, "3,1" gives the third
  // and then the first, and "9" alone gives all three.
  return selectDetections(findings, PromptInput("Which collectors to enable? (comma-separated numbers, or 'all')", "all"));
}

// The SNS topic SES publishes to: /webhook/ses takes messages of the listed
// topics only. Empty when the operator has none yet (a placeholder is
// written, and the README says where to find it).
std::string askSesTopic() {
  fmt::print("  SES events reach the agent through an Amazon SNS topic; only topics in sns_topic_arns are taken.\n");
  // Repeats until an ARN passes the check or the answer is empty. The end of input also reads as
  // empty, so the loop can't spin on a closed stream.
  for (;;) {
    std::string arn = PromptInput("SNS topic ARN of your SES events (empty: set sns_topic_arns later)", "");
    if (arn.empty()) {
      fmt::print("  Set sns_topic_arns before enabling the webhook collector: until then nothing arrives from SES.\n");
      return arn;
    }
    // Checks the shape only, not whether the topic exists. The refused characters also keep out
    // lists: "arn:a,arn:b" is asked for again.
    if (arn.starts_with("arn:") && arn.find_first_of(", \t\"\\") == std::string::npos) return arn;
    fmt::print("  Not a topic ARN (arn:aws:sns:<region>:<account id>:<topic>).\n");
  }
}

// The directory to create before the file is written: "/etc/talvo/agent.yaml" gives "/etc/talvo",
// "/agent.yaml" gives "/" and "agent.yaml" gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isPlainHTTP(std::string_view url) { return detect::AsciiLower(url.substr(0, 7)) == "http://"; }

// A control plane over plain http:// would receive the password and hand out
// the agent's keys unencrypted: the operator must ask for it, by the flag or
// at this question, before any secret is typed.
Status acceptControlPlaneURL(const std::string& url, bool allow_insecure_http) {
  if (!isPlainHTTP(url) || allow_insecure_http) return {};
  fmt::print("\nWARNING: {} is plain http://: the password, the agent's token and its keys\n"
             "would cross the network unencrypted.\n",
             detect::ForTerminal(url));
  if (Confirm("Register over plain http:// anyway?")) return {};
  return Fail("error: refusing to register over plain http:// (use an https:// control plane URL, or confirm, "
              "or pass --allow-insecure-http)");
}

// Runs the registration from the first question to the written file. Every question except the
// output path comes before the first request, so a missing answer ends the command while the
// control plane is still untouched. Returns 0 on success and 1 when the file could not be written;
// other failures go back as a Failure for RunRegister to print.
Step<int> registerDialogue(bool allow_insecure_http) {
  fmt::print("TALVO Agent Registration\n========================\n\n");
  std::string cp_url = withoutTrailingSlashes(PromptInput("Control plane URL", TALVO_DEFAULT_CONTROL_PLANE_URL));
  if (auto accepted = acceptControlPlaneURL(cp_url, allow_insecure_http); !accepted) {
    return fail(accepted.error().Message());
  }
  auto email = required("Admin email", "email");
  if (!email) return std::unexpected(email.error());
  auto password = ReadPassword("Password: ");
  // The operator's Enter was not echoed, so this ends the prompt's line, also when reading failed.
  fmt::print("\n");
  if (!password) return fail(fmt::format("error reading password: {}", password.error()));
  // Wiped on every way out of the dialogue; login wipes it once sent.
  struct Wipe {
    // Refers to the string inside `password`, which is declared earlier and therefore outlives
    // this guard. After login the string is already empty and the second wipe does nothing.
    std::string& secret;
    ~Wipe() { WipeSecret(secret); }
  } wipe_password{*password};
  if (password->empty()) return fail("error: password is required");
  auto tenant = required("Tenant ID", "tenant_id");
  if (!tenant) return std::unexpected(tenant.error());
  auto server_id = required("Server ID", "server_id");
  if (!server_id) return std::unexpected(server_id.error());
  auto name = required("Agent name", "agent name");
  if (!name) return std::unexpected(name.error());
  std::string ingestion_url = withoutTrailingSlashes(PromptInput("Ingestion URL", TALVO_DEFAULT_INGESTION_URL));
  std::vector<detect::DetectionResult> selected = chooseCollectors();
  std::string ses_topic = selectsSes(selected) ? askSesTopic() : std::string();

  fmt::print("\nAuthenticating...\n");
  std::fflush(stdout);
  auto client = http::Client::New(clientOptions());
  if (!client) {
    return fail(fmt::format("error: login request failed: {}", client.error()));
  }
  auto access_token = login(**client, cp_url, *email, *password);
  if (!access_token) return std::unexpected(access_token.error());
  fmt::print("Registering agent...\n");
  std::fflush(stdout);
  // The capabilities sent here come from RegisteredActions(selected), the same choice
  // generateConfigYAML writes to the file. Keep both on that function, or the control plane and
  // the agent would disagree about the available actions.
  auto registered = registerAgent(**client, cp_url, *tenant, *access_token, *name, *server_id,
                                 ActionTypes(RegisteredActions(selected)));
  // No later step needs the access token, so it is wiped before the result is checked, on success
  // and failure alike.
  WipeSecret(*access_token);
  if (!registered) return std::unexpected(registered.error());
  registerResponse& resp = *registered;

  fmt::print("\nAgent registered successfully!\n  Agent ID: {}\n  MSP ID:   {}\n\n", detect::ForTerminal(resp.id),
             detect::ForTerminal(resp.msp_id));
  std::string path = PromptInput("Config output path", std::string(config::kDefaultConfigPath));
  std::string text = generateConfigYAML(resp, ingestion_url, cp_url, selected, ses_topic);
  // `text` now carries the keys, so the fields are wiped here and each return below has to wipe
  // `text` as well.
  WipeSecret(resp.token);
  WipeSecret(resp.signing_key);
  WipeSecret(resp.hmac_key);
  if (auto st = MakeDirs(dirOf(path), 0700); !st) {
    WipeSecret(text);
    return fail(fmt::format("error creating config directory: {}", st.error()));
  }
  if (auto st = WritePrivateFile(path, text); !st) {
    // The agent is already registered at this point, so the configuration, keys included, is shown
    // for the operator to save by hand. The error is printed here, which is why this returns
    // status 1 and not a Failure that RunRegister would print again.
    fmt::print(stderr, "error writing config: {}\n", st.error());
    fmt::print("\nGenerated config (copy manually):\n{}\n", text);
    WipeSecret(text);
    return 1;
  }
  WipeSecret(text);
  fmt::print("Config written to {} (mode 0600)\n", path);
  // Reads the file back through the loader that `run` uses. A problem is only a warning: the file
  // stays in place and the exit status is still 0.
  if (auto cfg = config::LoadConfig(path); !cfg) {
    fmt::print("  Warning: config validation issue: {}\n", cfg.error());
    fmt::print("  The config was written but may need manual edits before running.\n");
  } else {
    fmt::print("  Config validated successfully.\n");
  }
  fmt::print("\nNext steps:\n");
  if (selected.empty()) {
    fmt::print("  1. Edit the config to add your collector(s)\n");
    fmt::print("  2. Start the agent: talvo-agent run {}\n  3. Verify: talvo-agent status {}\n", path, path);
  } else {
    fmt::print("  1. Start the agent: talvo-agent run {}\n  2. Verify: talvo-agent status {}\n", path, path);
  }
  return 0;
}

}  // namespace

// std::erase removes every occurrence of the flag and its count tells whether there was one. Other
// arguments are ignored.
int RunRegister(std::vector<std::string> args) {
  bool allow_insecure_http = std::erase(args, std::string("--allow-insecure-http")) > 0;
  Step<int> status = registerDialogue(allow_insecure_http);
  if (status) return *status;
  // Pushes out buffered dialogue text first, so the error appears after it when both streams share
  // a terminal.
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", status.error().message);
  return 1;
}

}  // namespace talvo::cli
