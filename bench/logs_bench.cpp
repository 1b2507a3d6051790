// Postfix parsing alone, and the whole log path (tailer, line channel,
// parser, event channel) over a file in the page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "logs/log_collector.h"
#include "logs/postfix.h"
#include "logs/tailer.h"
#include "core/file.h"
#include "postfix_log_gen.h"

namespace talvo::logs {
namespace {

// Generated once: the benchmark function runs several times while the
// library settles the iteration count.
const std::vector<std::string>& ParseLines() {
  static const std::vector<std::string> lines = bench::SplitLines(bench::PostfixLogGenerator(42).Lines(200'000));
  return lines;
}

void BM_PostfixParseLine(benchmark::State& state) {
  const std::vector<std::string>& lines = ParseLines();
  postfixParser parser;
  size_t i = 0;
  size_t events = 0;
  // As the log loop calls it: one vector for a chunk of lines, cleared after
  // the events were handed on.
  std::vector<RawEvent> out;
  for (auto _ : state) {
    parser.parseLineInto(lines[i], {}, out);
    if (out.size() >= 512) {
      events += out.size();
      out.clear();
    }
    if (++i == lines.size()) i = 0;
  }
  events += out.size();
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_PostfixParseLine);

// Tailer + parser over a 1 M line file: from start until the last event.
void BM_TailerAndParser(benchmark::State& state) {
  const size_t kLines = 1'000'000;
  size_t deliveries = 0;
  bench::PostfixLogGenerator gen(7);
  std::string text = gen.Lines(kLines, &deliveries);
  char dir[] = "/tmp/talvo-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  std::string path = std::string(dir) + "/maillog";
  if (!WriteFile(path, text, 0600)) std::abort();
  for (auto _ : state) {
    Tailer tailer(path, false, "");
    postfixParser parser;
    Channel<RawEvent> out(4096);
    Context ctx = Context::Background().WithCancel();
    LogRunOptions options;
    std::jthread loop([&] { (void)RunLogLoop(ctx, out, tailer, parser, nullptr, options); });
    size_t got = 0;
    while (got < deliveries) {
      if (!out.Receive(ctx).ok()) break;
      ++got;
    }
    ctx.Cancel();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  ::unlink(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_TailerAndParser)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace talvo::logs

BENCHMARK_MAIN();
