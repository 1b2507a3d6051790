// The Daemon: the running agent.
//
// NewDaemon assembles it from a validated Config (hasher, verifier inside the
// executor, API client, disk buffer, metrics); Run builds the configured
// collectors, starts the supervised tasks (one per collector, "batchLoop",
// "heartbeatLoop", "pollLoop", "bufferDrainLoop" and, when enabled,
// "metricsServer"), waits for the context to end, waits for every task, saves
// the pending results file and closes the buffer.
//
// Shared state and its locks (none is held while another is taken):
//   config_mu_          the live settings and the reloadable Config fields;
//   health_mu_          collectors running, last heartbeat outcome, started;
//   pending_results_mu_ the pending results queue and its file.
// The Buffer and the API Client carry locks of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "actionsign/action.h"
#include "apiclient/client.h"
#include "daemon/ack_runs.h"
#include "buffer/buffer.h"
#include "buffer/line_crypto.h"
#include "collector/collector.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "daemon/action_journal.h"
#include "daemon/pending_results.h"
#include "daemon/slots.h"
#include "daemon/supervisor.h"
#include "executor/executor.h"
#include "hasher/hasher.h"
#include "metrics/metrics.h"

namespace talvo::daemon {

// Room of the event channel shared by all collectors.
inline constexpr size_t kEventChannelSize = 4096;
// Actions running at once.
inline constexpr int kActionSlots = 5;
// The shortest interval a remote configuration update may set.
inline constexpr Duration kMinRemoteInterval = std::chrono::seconds(1);

// Settings of the daemon that are not in the configuration file: timings that
// tests shorten (the defaults are the agent's own) and test seams.
struct DaemonOptions {
  Duration drain_interval = std::chrono::seconds(30);
  Duration collector_initial_backoff = std::chrono::seconds(1);
  Duration collector_max_backoff = std::chrono::seconds(60);
  Duration metrics_initial_backoff = std::chrono::seconds(1);
  Duration metrics_max_backoff = std::chrono::seconds(30);
  Duration metrics_shutdown_grace = std::chrono::seconds(5);
  // At shutdown the batching task keeps taking events from the channel until
  // every collector has left Start, for at most this long.
  Duration shutdown_collect_limit = std::chrono::seconds(5);
  // Extra CA file for the API client (a private CA, or generated test ones).
  std::string extra_ca_file;
  // Installs the process logger when the log settings are reloaded.
  std::function<void(std::string_view log_format, log::Level level)> install_logger;
  // Makes the threads of action tasks (default: std::thread); a test seam.
  ThreadStarter start_thread;
  // The wait before another attempt when an action task's thread could not
  // be made.
  Duration thread_start_retry = std::chrono::seconds(1);
};

class Daemon {
 public:
  static Result<std::unique_ptr<Daemon>> NewDaemon(config::Config cfg, DaemonOptions options = {});
  ~Daemon();

  // Runs until `ctx` ends and every supervised task has ended; returns at once
  // with the error when a collector can't be built.
  Status Run(const Context& ctx);

  // Applies the live settings of `cfg` (log level and format, batch size,
  // intervals, action templates).
  void Reload(const config::Config& cfg);

  // Verifies and applies a signed configuration update from a poll answer.
  void applyRemoteConfigUpdate(const std::optional<apiclient::SignedConfigAction>& update);

  // Live settings (read lock held only to copy).
  std::pair<int64_t, Duration> getBatchConfig() const;
  Duration getHeartbeatInterval() const;
  Duration getPollInterval() const;

  // Health state.
  void collectorStarted();
  void collectorStopped();
  void setHeartbeatOK(bool ok);
  bool isHealthy() const;
  bool isReady() const;

  metrics::Metrics& Metrics() { return *metrics_; }

  // A copy of the configuration with the live settings and `params` (the
  // parameters of a remote update) applied.
  config::Config buildPatchedConfig(const nlohmann::json& params);
  // Merges `params` into the remote overrides file.
  Status persistRemoteOverrides(const nlohmann::json& params);

 private:
  Daemon() = default;

  // Collectors.
  void runCollectorWithBackoff(const Context& ctx, collector::Collector& c,
                               Channel<collector::RawEvent>& events);

  // Batching and drain.
  void batchLoop(const Context& ctx, Channel<collector::RawEvent>& events);
  void collectAtShutdown(Channel<collector::RawEvent>& events,
                         apiclient::IngestBatch& batch);
  // Adds the event's hashed payload to `batch`.
  // The event's acknowledgement is owed once the batch is flushed.
  void addEvent(apiclient::IngestBatch& batch, const collector::RawEvent& event);
  // Sends `batch` to the ingestion service, or to the disk buffer when that
  // fails, acknowledges its events and empties it (keeping its memory for
  // the next batch). Runs on the batch sender's thread.
  void sendBatch(const Context& ctx, apiclient::IngestBatch& batch, AckRuns& acks);
  void writeToBuffer(const apiclient::IngestBatch& batch);
  void drainBuffer(const Context& ctx);
  void bufferDrainLoop(const Context& ctx);

  // Control plane.
  void heartbeatLoop(const Context& ctx);
  void sendHeartbeat(const Context& ctx, bool initial);
  void pollLoop(const Context& ctx);
  // Starts the task of one action, whose slot the caller holds; false
  // (logged and counted) when its thread could not be made.
  bool startActionTask(const Context& ctx, const actionsign::Action& action);
  // startActionTask until a thread starts; false (the slot released) when
  // `ctx` ends first.
  bool runActionTask(const Context& ctx, const actionsign::Action& action);
  void executeAction(const Context& ctx, const actionsign::Action& action);
  // For a verified action: records it in the journal (`claimed` set) or
  // returns the earlier entry of the same ID. Nothing for other actions.
  std::optional<JournalEntry> claimAction(const actionsign::Action& action, bool& claimed);
  void answerRepeatedAction(const Context& ctx, const actionsign::Action& action,
                            const JournalEntry& earlier);
  // Sends a result, queuing it for retry when that fails.
  void reportResult(const Context& ctx, const std::string& action_id, const std::string& status,
                    const nlohmann::json& map);
  void retryPendingResults(const Context& ctx);

  void metricsServer(const Context& ctx);
  // Creates at zero the actions_executed_total series of these action types,
  // with each status an action ends in (daemon.cpp).
  void addActionSeries(const std::map<std::string, config::ActionTemplate>& templates);

  // Service manager watchdog: the batching task's beat, whether the pipeline
  // moves (watchdog.cpp says exactly what that means), and the ping task.
  void batchLoopBeat();
  // The sender's send of one batch begins and ends.
  void batchSendBegins();
  void batchSendEnds();
  bool pipelineAlive(Duration ping_interval) const;
  void watchdogLoop(const Context& ctx, Duration ping_interval);

  config::Config cfg_;
  DaemonOptions options_;
  std::unique_ptr<apiclient::Client> client_;
  std::unique_ptr<hasher::Hasher> hasher_;
  std::unique_ptr<executor::Executor> executor_;
  std::unique_ptr<buffer::Buffer> buffer_;
  AckRuns batch_acks_;  // of the batch being built; batching task only
  buffer::LineKey buf_enc_key_;
  std::unique_ptr<metrics::Metrics> metrics_;
  Slots action_sem_{kActionSlots};

  mutable std::shared_mutex config_mu_;
  int64_t batch_size_ = 0;
  Duration batch_interval_{};
  Duration heartbeat_interval_{};
  Duration poll_interval_{};

  std::unique_ptr<PendingResults> pending_results_;
  std::unique_ptr<ActionJournal> action_journal_;

  mutable std::shared_mutex health_mu_;
  int collectors_running_ = 0;
  bool last_heartbeat_ok_ = false;
  bool started_ = false;

  // Action tasks are detached from Run; the daemon waits for them only when
  // it is destroyed, so that they never outlive the objects they use.
  std::mutex action_tasks_mu_;
  std::condition_variable action_tasks_cv_;
  int action_tasks_running_ = 0;

  // Steady-clock nanoseconds of the batching task's last loop pass (0: none).
  std::atomic<int64_t> batch_loop_beat_{0};
  // Steady-clock nanoseconds when the batch being sent began to be (0: none).
  std::atomic<int64_t> batch_send_began_{0};
};

// The collector settings map of one configured collector.
collector::Settings buildCollectorConfig(const config::CollectorConfig& c, const std::string& state_dir);

// A duration from a remote update value: a duration text ("30s") or a number
// of nanoseconds (fraction cut off). Empty for anything else.
std::optional<Duration> toDuration(const nlohmann::json& value);

// The log level a configuration's "log_level" selects ("warn", "debug",
// "error"; anything else gives `fallback`).
log::Level LevelFromConfig(std::string_view level, log::Level fallback);
// Installs a JSON (or, for log_format "text", text) logger on stdout.
void InstallLogger(std::string_view log_format, log::Level level);

}  // namespace talvo::daemon
