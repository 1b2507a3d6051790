/*
 * Assembles the agent from its configuration, runs its tasks until the context ends, and holds the
 * settings and health state those tasks share. Assembly stops at the first part that fails, and
 * the unique_ptr then destroys the half-built object. Run starts the collectors before it loads
 * saved state and drains the disk buffer, so events can gather in the channel before the batching
 * task reads them. Shutdown goes the other way: tasks end first, then state is saved and the
 * buffer closed.
 */
#include "daemon/daemon.h"

#include "registry/registry.h"
#include "core/log.h"
#include "daemon/notify.h"
#include "metrics/known_series.h"

namespace talvo::daemon {

Result<std::unique_ptr<Daemon>> Daemon::NewDaemon(config::Config cfg, DaemonOptions options) {
  std::unique_ptr<Daemon> d(new Daemon());
  d->options_ = std::move(options);

  auto hasher = hasher::Hasher::New(cfg.hmac_key);
  if (!hasher) return Fail(hasher.error());
  d->hasher_ = std::make_unique<hasher::Hasher>(std::move(*hasher));
  d->hasher_->SetRedactAddresses(cfg.redact_addresses);

  auto verifier = actionsign::NewVerifierWithKey(cfg.sign_key, cfg.msp_id);
  if (!verifier) return Fail(verifier.error().Message());
  d->executor_ = std::make_unique<executor::Executor>(std::move(*verifier),
                                                      executor::TemplatesFromConfig(cfg.action_templates));
  if (!cfg.action_helper.empty()) d->executor_->SetHelperSocket(cfg.action_helper);

  apiclient::ClientConfig client_config;
  client_config.ingestion_url = cfg.ingestion_url;
  client_config.control_plane_url = cfg.control_plane_url;
  client_config.bearer_token = cfg.BearerToken();
  client_config.version = cfg.version;
  client_config.initial_backoff = cfg.retry.initial_backoff;
  client_config.max_backoff = cfg.retry.max_backoff;
  client_config.extra_ca_file = d->options_.extra_ca_file;
  auto client = apiclient::Client::New(std::move(client_config));
  if (!client) return Fail(client.error());
  d->client_ = std::move(*client);

  int64_t max_size = config::parseMaxSize(cfg.buffer.max_size);
  // The one key derived here also goes to the pending results and the action journal below.
  // Without encryption it keeps its default value.
  if (cfg.buffer.IsEncrypted()) {
    auto key = buffer::DeriveBufferKey(cfg.hmac_key);
    if (!key) return Wrapped("derive buffer encryption key", key.error());
    d->buf_enc_key_ = std::move(*key);
  }
  auto buf = buffer::Buffer::New(cfg.buffer.path, max_size, d->buf_enc_key_);
  if (!buf) return Fail(buf.error());
  d->buffer_ = std::move(*buf);

  d->metrics_ = metrics::New();
  metrics::AddKnownSeries(*d->metrics_, {.drop_reasons = {metrics::kDropReasonBufferFull}});
  d->addActionSeries(cfg.action_templates);

  // These copies are the live settings that config_mu_ guards. No lock is needed yet, because no
  // other thread has the object.
  d->batch_size_ = cfg.batch_size;
  d->batch_interval_ = cfg.batch_interval;
  d->heartbeat_interval_ = cfg.heartbeat_interval;
  d->poll_interval_ = cfg.poll_interval;
  // The drop callback keeps this raw pointer. It stays valid because metrics_ is declared before
  // pending_results_ and is therefore destroyed after it.
  metrics::Metrics* m = d->metrics_.get();
  d->pending_results_ = std::make_unique<PendingResults>(
      cfg.buffer.path + "/pending_results.json", d->buf_enc_key_,
      [m] { m->CollectorErrors.Add({{"collector", "pending_result_dropped"}}).Increment(); });
  d->action_journal_ =
      std::make_unique<ActionJournal>(cfg.buffer.path + "/executed_actions.json", d->buf_enc_key_);
  // Moved last, because the lines above still read cfg, among them the paths of the two state
  // files.
  d->cfg_ = std::move(cfg);
  return d;
}

// Takes the action types from the keys of the map. Two templates with two statuses each give four
// series.
void Daemon::addActionSeries(const std::map<std::string, config::ActionTemplate>& templates) {
  metrics::KnownLabelValues known;
  for (const auto& [type, t] : templates) known.action_types.push_back(type);
  known.action_statuses = {"completed", "failed"};  // executor::ExecResult::Status
  metrics::AddKnownSeries(*metrics_, known);
}

Daemon::~Daemon() {
  // Action tasks are not part of Run's wait; they still use this object.
  std::unique_lock lock(action_tasks_mu_);
  // The condition is checked before sleeping, so with no action task running this returns at once.
  // The wait gives up the mutex while it sleeps, which lets a finishing task lower the count.
  // Members are destroyed only after this body.
  action_tasks_cv_.wait(lock, [&] { return action_tasks_running_ == 0; });
}

Status Daemon::Run(const Context& ctx) {
  Channel<collector::RawEvent> events(kEventChannelSize);
  std::vector<std::unique_ptr<collector::Collector>> collectors;  // outlive the tasks
  metrics::Metrics* m = metrics_.get();
  // The callback turns the task name into a label value: pollLoop is counted as pollLoop_panic.
  TaskGroup tasks([m](const std::string& task) {
    m->CollectorErrors.Add({{"collector", task + "_panic"}}).Increment();
  });

  // When a collector can't be built, Run returns its error and the process
  // exits; the collectors already started are stopped first so that their
  // tasks never outlive this frame.
  Context collectors_ctx = ctx.WithCancel();
  for (const config::CollectorConfig& entry : cfg_.collectors) {
    collector::Settings settings = buildCollectorConfig(entry, cfg_.buffer.path);
    // The cloud collectors' HTTPS clients trust the same extra certificates.
    if (!options_.extra_ca_file.empty()) settings["extra_ca_file"] = options_.extra_ca_file;
    auto c = registry::New(entry.type, settings);
    if (!c) {
      // Only the child context is cancelled. The caller's ctx stays live, which is how RunDaemon
      // tells this failure from a requested stop and exits with status 1.
      collectors_ctx.Cancel();
      tasks.Wait();
      return Fail(c.error());
    }
    // The pointer survives growth of the vector, which moves the unique_ptr and not the collector.
    collector::Collector* raw = c->get();
    metrics::AddKnownSeries(*metrics_, {.collectors = {raw->Name()}});
    collectors.push_back(std::move(*c));
    // The context and the pointer are captured by value because they must outlast this loop pass;
    // events lives in Run's frame, which waits for the tasks.
    tasks.Go("collector:" + raw->Name(), [this, collectors_ctx, raw, &events] {
      runCollectorWithBackoff(collectors_ctx, *raw, events);
    });
  }

  // Both are loaded before the polling task starts, so action IDs recorded by an earlier run are
  // known before that task runs.
  pending_results_->Load();
  action_journal_->Load(NowUTC().instant);
  // Runs on this thread, so the loops below, started_ and the READY message wait until it returns.
  drainBuffer(ctx);

  // The watchdog measures the batching task from here on: a task that has
  // not been scheduled yet is starting, not wedged.
  batchLoopBeat();
  tasks.Go("batchLoop", [this, &ctx, &events] { batchLoop(ctx, events); });
  tasks.Go("heartbeatLoop", [this, &ctx] { heartbeatLoop(ctx); });
  tasks.Go("pollLoop", [this, &ctx] { pollLoop(ctx); });
  tasks.Go("bufferDrainLoop", [this, &ctx] { bufferDrainLoop(ctx); });
  if (cfg_.metrics.enabled) tasks.Go("metricsServer", [this, &ctx] { metricsServer(ctx); });
  if (Duration ping = notify::WatchdogPingInterval(); ping > Duration::zero()) {
    tasks.Go("watchdog", [this, &ctx, ping] { watchdogLoop(ctx, ping); });
  }
  {
    // The metrics server may already be answering by now; /healthz gives 503 until this flag is
    // set.
    std::unique_lock lock(health_mu_);
    started_ = true;
  }
  log::Info("all tasks started");
  notify::Ready();

  ctx.WaitUntil(SteadyTime::max());
  notify::Stopping();
  log::Info("shutting down, waiting for tasks to finish");
  tasks.Wait();
  log::Info("all tasks stopped, persisting state");
  // Saved after the wait so that results queued by the supervised tasks are included. Action tasks
  // may still be running, but Enqueue saves by itself.
  pending_results_->Save();
  (void)buffer_->Close();
  return {};
}

// ---- live settings ------------------------------------------------------

std::pair<int64_t, Duration> Daemon::getBatchConfig() const {
  // One lock covers both values, so the caller gets the pair as it stood at one moment.
  std::shared_lock lock(config_mu_);
  return {batch_size_, batch_interval_};
}

Duration Daemon::getHeartbeatInterval() const {
  std::shared_lock lock(config_mu_);
  return heartbeat_interval_;
}

Duration Daemon::getPollInterval() const {
  std::shared_lock lock(config_mu_);
  return poll_interval_;
}

// ---- health -----------------------------------------------------------------

void Daemon::collectorStarted() {
  std::unique_lock lock(health_mu_);
  ++collectors_running_;
}

void Daemon::collectorStopped() {
  std::unique_lock lock(health_mu_);
  // A stop without a matching start leaves the count at zero. A negative count would make isReady
  // false even after a later start.
  if (collectors_running_ > 0) --collectors_running_;
}

void Daemon::setHeartbeatOK(bool ok) {
  std::unique_lock lock(health_mu_);
  last_heartbeat_ok_ = ok;
}

bool Daemon::isHealthy() const {
  std::shared_lock lock(health_mu_);
  // A stopped collector or a failed heartbeat does not matter here; those count in isReady.
  return started_;
}

bool Daemon::isReady() const {
  std::shared_lock lock(health_mu_);
  // One running collector is enough, even if others have stopped. The heartbeat flag starts false,
  // so the agent is not ready before the first success is recorded.
  return collectors_running_ >= 1 && last_heartbeat_ok_;
}

}  // namespace talvo::daemon
