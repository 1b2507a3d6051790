// The tail command: runs the configured collectors without the daemon and
// prints every event as one JSON line on standard output, hashed as the
// ingestion service would receive it or, with --raw, unhashed.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_config.h"
#include "cli/commands.h"
#include "collector/raw_event.h"
#include "registry/registry.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/uuid.h"
#include "hasher/event_payload.h"
#include "hasher/hasher.h"

namespace talvo::cli {
namespace {

// Turns one event into its output line (without line end), written into `out`.
using EventFormatter = std::function<void(collector::RawEvent, std::string& out)>;

// The unhashed form. Its EventID is the id the event goes out with: derived
// from the event's source key with the agent's key when one is configured
// (so that both forms show the same id), else a random one.
EventFormatter rawFormatter(const std::string& hmacKey) {
  std::shared_ptr<const hasher::Hasher> ids;
  if (auto h = hasher::Hasher::New(hmacKey)) ids = std::make_shared<const hasher::Hasher>(std::move(*h));
  return [ids](collector::RawEvent ev, std::string& out) {
    if (ev.EventID.empty()) ev.EventID = ids ? ids->EventIdOf(ev) : UUIDText::New();
    collector::AppendRawEventJSON(out, ev);
  };
}

// The hashed form: the EventPayload of the event, exactly as it is sent.
Result<EventFormatter> hashedFormatter(const std::string& hmacKey, bool redactAddresses) {
  auto hasher = hasher::Hasher::New(hmacKey);
  if (!hasher) return std::unexpected(hasher.error());
  hasher->SetRedactAddresses(redactAddresses);
  auto shared = std::make_shared<const hasher::Hasher>(std::move(*hasher));
  return EventFormatter([shared](collector::RawEvent ev, std::string& out) {
    shared->AppendPayloadJSON(ev, out);
  });
}

// The settings the tail command hands to a collector's factory: no state
// directory, so log tailers neither resume nor save offsets.
collector::Settings tailSettings(const CLICollector& c) {
  collector::Settings s;
  s["log_path"] = c.log_path;
  s["start_from_end"] = c.start_end ? "true" : "false";
  s["listen_addr"] = c.listen_addr;
  std::string providers;
  for (size_t i = 0; i < c.providers.size(); ++i) {
    if (i > 0) providers += ",";
    providers += c.providers[i];
  }
  s["providers"] = providers;
  for (const auto& [provider, secret] : c.webhook_secrets) s["webhook_secret_" + provider] = secret;
  // The same SES gate as the daemon: listed topics only, bare bodies only
  // when the operator allowed them.
  std::string topics;
  for (const std::string& arn : c.sns_topic_arns) topics += (topics.empty() ? "" : ",") + arn;
  if (!topics.empty()) s["sns_topic_arns"] = topics;
  if (c.allow_unsigned_ses) s["allow_unsigned_ses"] = "true";
  // The log parsers' bounds, as the daemon passes them.
  if (c.max_message_age > Duration::zero()) s["max_message_age"] = FormatDuration(c.max_message_age);
  if (c.max_held_messages > 0) s["max_held_messages"] = std::to_string(c.max_held_messages);
  return s;
}

}  // namespace

int RunTail(std::vector<std::string> args) {
  std::string path = ResolveConfigPath(args);
  bool raw = std::find(args.begin(), args.end(), "--raw") != args.end();
  auto config = LoadCLIConfig(path);
  if (!config) {
    fmt::print(stderr, "error: {}\n", config.error());
    return 1;
  }
  if (config->collectors.empty()) {
    fmt::print(stderr, "error: no collectors configured\n");
    return 1;
  }
  EventFormatter format = rawFormatter(config->hmac_key);
  if (!raw) {
    if (config->hmac_key.empty()) {
      fmt::print(stderr, "error: hmac_key required for hashed output (use --raw to skip hashing)\n");
      return 1;
    }
    auto hashed = hashedFormatter(config->hmac_key, config->redact_addresses);
    if (!hashed) {
      fmt::print(stderr, "error creating hasher: {}\n", hashed.error());
      return 1;
    }
    format = std::move(*hashed);
  }

  // Writing into a closed pipe must not kill the command; write failures are
  // ignored below.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are blocked in every thread and taken by one waiter,
  // which cancels the context.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Context ctx = Context::Background().WithCancel();
  std::jthread signalTask([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    ctx.Cancel();
  });

  Channel<collector::RawEvent> events(4096);
  std::vector<std::jthread> tasks;
  for (const CLICollector& c : config->collectors) {
    auto coll = registry::New(c.type, tailSettings(c));
    if (!coll) {
      fmt::print(stderr, "warning: failed to create {} collector: {}\n", c.type, coll.error());
      continue;
    }
    tasks.emplace_back([&ctx, &events, coll = std::shared_ptr<collector::Collector>(std::move(*coll))] {
      Status st = coll->Start(ctx, events);
      if (!st && !ctx.Done()) fmt::print(stderr, "collector {} error: {}\n", coll->Name(), st.error());
    });
  }
  if (tasks.empty()) {
    fmt::print(stderr, "error: no collectors could be started\n");
    ctx.Cancel();
    pthread_kill(signalTask.native_handle(), SIGTERM);
    return 1;
  }
  if (raw) {
    fmt::print(stderr, "tailing {} collector(s) in RAW mode (plaintext PII)...\n", tasks.size());
  } else {
    fmt::print(stderr, "tailing {} collector(s) with PII hashing...\n", tasks.size());
  }

  std::string line;
  for (;;) {
    auto r = events.Receive(ctx);
    if (!r.ok()) break;
    line.clear();
    format(std::move(*r.item), line);
    line.push_back('\n');
    // Write failures (a closed pipe) are ignored, as are encoding failures.
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    if (events.Size() == 0) std::fflush(stdout);
  }
  ctx.Cancel();
  std::fflush(stdout);
  return 0;
}

}  // namespace talvo::cli
