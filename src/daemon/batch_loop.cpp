// Moving events to the ingestion service: batching with flush by size and by
// interval, the disk buffer as fallback, and draining the buffer back.
#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "daemon/batch_sender.h"
#include "daemon/daemon.h"
#include "daemon/ticker.h"
#include "metrics/known_series.h"

namespace talvo::daemon {

namespace {

// Events taken from the channel per wake-up: the hand-over cost vanishes next
// to hashing them well before this many.
constexpr int64_t kEventsPerWake = 512;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void Daemon::batchLoop(const Context& ctx, Channel<collector::RawEvent>& events) {
  batchLoopBeat();  // before the set-up below, which the watchdog must not take for a wedge
  apiclient::IngestBatch batch;
  std::vector<collector::RawEvent> received;
  // Full batches leave on the sender's thread while the next one fills. Its
  // destructor waits for the last one, so every event is sent or buffered
  // when this task returns.
  BatchSender sender([this, &ctx](apiclient::IngestBatch& b, AckRuns& acks) { sendBatch(ctx, b, acks); });
  auto flush = [&] {
    sender.Hand(batch, batch_acks_);
    batch.Reserve(static_cast<size_t>(getBatchConfig().first));
  };
  batch.Reserve(static_cast<size_t>(getBatchConfig().first));
  Ticker ticker(getBatchConfig().second);
  auto on_tick = [&] {
    flush();
    Duration now_interval = getBatchConfig().second;
    if (now_interval != ticker.Period()) {
      ticker.Reset(now_interval);
    } else {
      ticker.Advance();
    }
  };
  for (;;) {
    batchLoopBeat();
    // Under a steady stream the channel is never empty: the tick is checked
    // first so that a partial batch still leaves on time.
    if (ticker.Due()) {
      on_tick();
      continue;
    }
    // Never more than the batch still has room for, so that a batch leaves
    // at exactly the batch size; and a bounded number per wake-up, so that
    // the events taken out of the channel do not pile up in a second queue.
    int64_t room = std::max<int64_t>(getBatchConfig().first - static_cast<int64_t>(batch.Size()), 1);
    room = std::min<int64_t>(room, kEventsPerWake);
    received.clear();
    switch (events.ReceiveMany(ctx, ticker.Next(), received, static_cast<size_t>(room))) {
      case RecvStatus::kItem:
        metrics_->EventsCollected.Increment(static_cast<double>(received.size()));
        for (const collector::RawEvent& ev : received) addEvent(batch, ev);
        if (static_cast<int64_t>(batch.Size()) >= getBatchConfig().first) flush();
        break;
      case RecvStatus::kTimeout:
        on_tick();
        break;
      case RecvStatus::kCancelled:
      case RecvStatus::kClosed:
        collectAtShutdown(events, batch);
        flush();
        return;
    }
  }
}

// Takes every event still in the channel, and those that collectors send while
// they stop, so that the last flush (to the disk buffer) loses none of them.
void Daemon::collectAtShutdown(Channel<collector::RawEvent>& events,
                               apiclient::IngestBatch& batch) {
  auto take_all = [&] {
    while (auto ev = events.TryReceive()) {
      metrics_->EventsCollected.Increment();
      addEvent(batch, *ev);
    }
  };
  auto limit = std::chrono::steady_clock::now() + options_.shutdown_collect_limit;
  Context background;
  for (;;) {
    take_all();
    bool collectors_stopped;
    {
      std::shared_lock lock(health_mu_);
      collectors_stopped = collectors_running_ == 0;
    }
    if (collectors_stopped || std::chrono::steady_clock::now() >= limit) break;
    auto received = events.ReceiveFor(background, std::chrono::milliseconds(20));
    if (received.ok()) {
      metrics_->EventsCollected.Increment();
      addEvent(batch, *received.item);
    }
  }
  take_all();
}

// The event's payload, hashed and encoded straight into the batch.
void Daemon::addEvent(apiclient::IngestBatch& batch, const collector::RawEvent& event) {
  batch.AddWritten([&](std::string& out) { hasher_->AppendPayloadJSON(event, out); });
  batch_acks_.Add(event.Ack);
}

void Daemon::sendBatch(const Context& ctx, apiclient::IngestBatch& batch, AckRuns& acks) {
  if (batch.Empty()) return;
  batchSendBegins();
  auto start = std::chrono::steady_clock::now();
  auto result = client_->Ingest(ctx, batch);
  metrics_->IngestLatency.Observe(SecondsSince(start));
  if (result) {
    metrics_->EventsSent.Increment(static_cast<double>(result->accepted));
    metrics_->BatchesSent.Increment();
    log::Debug("batch sent", {{"accepted", result->accepted},
                              {"duration", std::chrono::duration_cast<Duration>(
                                               std::chrono::steady_clock::now() - start)}});
  } else {
    log::Warn("ingest failed, buffering events", {{"count", batch.Size()}, {"error", result.error()}});
    metrics_->BatchErrors.Increment();
    writeToBuffer(batch);
  }
  // Sent, buffered, or (buffer full) dropped and counted: either way done
  // with, so their sources may save read positions past them.
  acks.Acknowledge();
  batch.Clear();
  batchSendEnds();
}

// The records go to the buffer in few writes; those after the first one that
// could not be written (the buffer is full, or the write failed) are dropped
// and counted.
void Daemon::writeToBuffer(const apiclient::IngestBatch& batch) {
  std::vector<std::string_view> records;
  records.reserve(batch.Size());
  for (size_t i = 0; i < batch.Size(); ++i) records.push_back(batch.Event(i));
  auto written = buffer_->WriteJSONBatch(records);
  const size_t dropped = records.size() - written.written;
  if (dropped == 0) return;
  if (!written.status) {
    log::Warn("buffer write failed, events dropped", {{"count", dropped}, {"error", written.status.error()}});
  }
  metrics_->EventsDropped.Add({{"reason", metrics::kDropReasonBufferFull}}).Increment(static_cast<double>(dropped));
}

// Sends the buffered events in batches of the batch size. Each batch is sent
// before the buffer file is rewritten, and leaves the file only once the
// service took it, so neither a failed send nor a crash in the middle of a
// drain loses an event: a batch that fails stays in the buffer, in place, with
// everything after it, for the next drain.
void Daemon::drainBuffer(const Context& ctx) {
  int64_t size = buffer_->Size();
  if (size == 0) return;
  log::Info("draining buffer", {{"size", size}});
  metrics_->BufferDrains.Increment();
  const int64_t batch_size = getBatchConfig().first;

  // Each record is decoded and encoded again: only well-formed events leave.
  // A record that can't be decoded never will be: it is reported as
  // rejected, moved aside by the buffer, and the drain goes on past it.
  apiclient::IngestBatch batch;
  auto drained = buffer_->DrainBatches(
      static_cast<size_t>(batch_size), [&](std::span<const std::string> records) -> buffer::BatchOutcome {
        batch.Clear();
        std::vector<size_t> rejected;
        for (size_t i = 0; i < records.size(); ++i) {
          auto payload = hasher::DecodeEventPayload(records[i]);
          if (!payload) {
            log::Warn("buffered record cannot be decoded", {{"error", payload.error()}});
            rejected.push_back(i);
            continue;
          }
          hasher_->RedactPayload(*payload);  // records buffered before redaction was on
          batch.Add(*payload);
        }
        if (!batch.Empty()) {
          auto sent = client_->Ingest(ctx, batch);
          if (!sent) return {0, Fail(sent.error()), {}};
          metrics_->EventsSent.Increment(static_cast<double>(batch.Size()));
        }
        return {records.size(), {}, std::move(rejected)};
      });

  if (drained.rejected > 0) metrics_->BufferRejected.Increment(static_cast<double>(drained.rejected));
  if (!drained.status) {
    log::Warn("buffer drain error", {{"error", drained.status.error()}});
    metrics_->BufferDrainErrors.Increment();
  }
  if (drained.handled >= 1) {
    metrics_->BufferDrainEvents.Increment(static_cast<double>(drained.handled));
    log::Info("drained buffered events", {{"count", drained.handled}});
  }
}

void Daemon::bufferDrainLoop(const Context& ctx) {
  Ticker ticker(options_.drain_interval);
  while (!ctx.Done()) {
    if (!ctx.WaitUntil(ticker.Next())) return;
    metrics_->BufferSize.Set(static_cast<double>(buffer_->Size()));
    metrics_->EventsBuffered.Set(static_cast<double>(buffer_->Len()));
    drainBuffer(ctx);
    retryPendingResults(ctx);
    ticker.Advance();
  }
}

}  // namespace talvo::daemon
