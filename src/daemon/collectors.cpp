// Running collectors under the daemon: the settings map of one configured
// collector and the restart loop with its doubling back-off.
#include <algorithm>

#include "core/log.h"
#include "daemon/daemon.h"

namespace talvo::daemon {

// Flattens the typed configuration into text settings. The plain assignments put their key in even
// when the value is empty; the guarded ones leave the key out when nothing usable is configured.
collector::Settings buildCollectorConfig(const config::CollectorConfig& c, const std::string& state_dir) {
  collector::Settings s;
  s["log_path"] = c.log_path;
  s["listen_addr"] = c.listen_addr;
  s["tenant_id"] = c.tenant_id;
  s["client_id"] = c.client_id;
  s["client_secret"] = c.client_secret;
  s["service_account_path"] = c.service_account_path;
  s["delegated_admin"] = c.delegated_admin;
  s["login_url"] = c.login_url;
  s["graph_url"] = c.graph_url;
  s["reports_url"] = c.reports_url;
  s["start_from_end"] = c.start_end ? "true" : "false";
  // Providers "a" and "b" become "a,b"; with none, the key is still present and empty.
  std::string providers;
  for (size_t i = 0; i < c.providers.size(); ++i) {
    if (i > 0) providers.push_back(',');
    providers += c.providers[i];
  }
  s["providers"] = providers;
  std::string topics;
  for (const std::string& arn : c.sns_topic_arns) topics += (topics.empty() ? "" : ",") + arn;
  if (!topics.empty()) s["sns_topic_arns"] = topics;
  if (!c.signature_max_age.empty()) s["signature_max_age"] = c.signature_max_age;
  // The size is passed on as a plain decimal number of bytes. Text that does not parse leaves the
  // key out, without an error here.
  if (auto bytes = config::ParseByteSize(c.max_inflight_bytes); !c.max_inflight_bytes.empty() && bytes) {
    s["max_inflight_bytes"] = std::to_string(*bytes);
  }
  if (c.max_connections_per_address > 0) {
    s["max_connections_per_address"] = std::to_string(c.max_connections_per_address);
  }
  if (c.allow_unsigned_ses) s["allow_unsigned_ses"] = "true";
  s["state_dir"] = state_dir;
  if (c.poll_interval > Duration::zero()) s["poll_interval"] = FormatDuration(c.poll_interval);
  if (c.lag > Duration::zero()) s["lag"] = FormatDuration(c.lag);
  if (c.lookback > Duration::zero()) s["lookback"] = FormatDuration(c.lookback);
  // One key for each provider: a secret for "x" is stored under "webhook_secret_x".
  for (const auto& [provider, secret] : c.webhook_secrets) s["webhook_secret_" + provider] = secret;
  if (c.max_message_age > Duration::zero()) s["max_message_age"] = FormatDuration(c.max_message_age);
  if (c.max_held_messages > 0) s["max_held_messages"] = std::to_string(c.max_held_messages);
  return s;
}

// Blocks for as long as the collector is to be kept running and returns only once the context
// ends. A clean return from Start is followed by a restart just as a failure is.
void Daemon::runCollectorWithBackoff(const Context& ctx, collector::Collector& c,
                                     Channel<collector::RawEvent>& events) {
  const std::string name = c.Name();
  Duration backoff = options_.collector_initial_backoff;
  for (;;) {
    log::Info("starting collector", {{"type", name}});
    Status result;
    {
      // Counted as stopped however Start ends, a failure escaping it included,
      // so that readiness and the shutdown wait never see a dead collector
      // as running.
      collectorStarted();
      // The guard's scope closes before the back-off wait, so a collector waiting to restart
      // counts as stopped and collectAtShutdown does not wait for it.
      struct StopGuard {
        Daemon* daemon;
        ~StopGuard() { daemon->collectorStopped(); }
      } guard{this};
      result = c.Start(ctx, events);
    }
    // Checked before the result, so that a collector ended by shutdown is neither logged nor
    // counted as failed.
    if (ctx.Done()) return;
    if (!result) {
      log::Error("collector failed, will restart",
                 {{"type", name}, {"error", result.error()}, {"backoff", backoff}});
      metrics_->CollectorErrors.Add({{"collector", name}}).Increment();
    } else {
      log::Warn("collector stopped unexpectedly, will restart", {{"type", name}, {"backoff", backoff}});
    }
    if (!ctx.WaitFor(backoff)) return;
    // With an initial back-off of 1 s and a maximum of 5 s the waits are 1, 2, 4, 5, 5 s. The
    // value carries over from run to run, however long a run lasted.
    backoff = std::min(backoff * 2, options_.collector_max_backoff);
  }
}

}  // namespace talvo::daemon
