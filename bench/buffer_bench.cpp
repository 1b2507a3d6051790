// Disk buffer: encrypted Write, and a full drain of a ~100 MB buffer (peak
// resident memory is reported as a counter: it must stay bounded by the lines
// kept, not grow with the file).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "buffer/buffer.h"
#include "hasher/event_payload.h"

namespace {

using talvo::buffer::Buffer;
using talvo::buffer::DeriveBufferKey;

constexpr char kKey[] = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";

std::string MakeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "buffer-bench-XXXXXX").string();
  return std::string(::mkdtemp(tmpl.data()));
}

talvo::hasher::EventPayload Payload() {
  talvo::hasher::EventPayload p;
  p.timestamp = *talvo::ParseRFC3339("2024-03-01T10:20:30.123456Z");
  p.sender_hash = std::string(64, 'a');
  p.sender_domain_hash = std::string(64, 'b');
  p.recipient_domain_hash = std::string(64, 'c');
  p.sending_ip = "142.250.27.26";
  p.message_size = 48213;
  p.smtp_response = "250 2.0.0 OK  1709288430 a1-20020a170902  - gsmtp";
  p.queue_time_ms = 1200;
  p.envelope_from_hash = std::string(64, 'd');
  p.helo_hash = std::string(64, 'e');
  p.metadata = {{"collector", "postfix"}, {"delivery_status", "sent"}, {"queue_id", "4F2A81C0D3"}};
  p.event_id = "5f0c9a7e-2d41-4b8a-9c3e-7a1b2c3d4e5f";
  return p;
}

long PeakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_WriteEncrypted(benchmark::State& state) {
  std::string dir = MakeDir();
  auto b = *Buffer::New(dir, int64_t{1} << 40, *DeriveBufferKey(kKey));
  const auto payload = Payload();
  for (auto _ : state) {
    if (!b->Write(payload)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  b.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteEncrypted);

// A failed batch of the batching task (500 events, its default size) written
// with one call.
void BM_WriteBatchEncrypted(benchmark::State& state) {
  std::string dir = MakeDir();
  auto b = *Buffer::New(dir, int64_t{1} << 40, *DeriveBufferKey(kKey));
  const std::vector<talvo::hasher::EventPayload> batch(500, Payload());
  for (auto _ : state) {
    auto r = b->WriteBatch(batch);
    if (!r.status || r.written != batch.size()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
  b.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteBatchEncrypted);

void BM_Drain100MB(benchmark::State& state) {
  std::string dir = MakeDir();
  const auto payload = Payload();
  for (auto _ : state) {
    state.PauseTiming();
    auto b = *Buffer::New(dir, int64_t{1} << 40, *DeriveBufferKey(kKey));
    while (b->Size() < 100'000'000) b->Write(payload);
    const long rss_before = PeakRssKiB();
    state.ResumeTiming();
    auto r = b->Drain([](std::string_view json) -> talvo::Status {
      benchmark::DoNotOptimize(json.data());
      return {};
    });
    state.PauseTiming();
    state.counters["lines"] = static_cast<double>(r.handled);
    state.counters["peak_rss_before_MiB"] = rss_before / 1024.0;
    state.counters["peak_rss_after_MiB"] = PeakRssKiB() / 1024.0;
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Drain100MB)->Iterations(1)->Unit(benchmark::kMillisecond);

// A handler that rejects the first record: the whole file is kept and
// rewritten, the worst case for the drain's memory.
void BM_Drain100MBAllKept(benchmark::State& state) {
  std::string dir = MakeDir();
  const auto payload = Payload();
  for (auto _ : state) {
    state.PauseTiming();
    auto b = *Buffer::New(dir, int64_t{1} << 40, *DeriveBufferKey(kKey));
    while (b->Size() < 100'000'000) b->Write(payload);
    state.ResumeTiming();
    auto r = b->Drain([](std::string_view) -> talvo::Status { return talvo::Fail("down"); });
    benchmark::DoNotOptimize(r.handled);
    state.PauseTiming();
    state.counters["peak_rss_after_MiB"] = PeakRssKiB() / 1024.0;
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Drain100MBAllKept)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
