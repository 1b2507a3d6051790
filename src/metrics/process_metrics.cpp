/*
 * Computes the process metrics afresh on each call from /proc and the resource limits, instead of
 * keeping them in a registry. ProcessFamilies reads the texts, the parsers turn them into numbers,
 * and each number is wrapped in a family of its own. A value that cannot be read leaves its family
 * out rather than showing a false zero; the build information is present in every result.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <prometheus/text_serializer.h>

#ifndef TALVO_VERSION
#define TALVO_VERSION "0.0.0"
#endif

namespace talvo::metrics {

namespace {

// Reads to the end of the stream without asking for the size, because files under /proc report a
// size of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The whitespace-separated fields of `text`.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    // Runs of separators produce no empty fields, so the space after the ")" in a stat line does
    // not shift the indexes.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Accepts a field only if all of it is digits: "12" gives 12, while "", "-1", "12x" and a value
// beyond 64 bits give nullopt.
std::optional<double> Number(std::string_view field) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<double> OpenFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Leaves out "." and ".."; the other entries are named after descriptor numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open, the directory itself is listed as a fourth entry, and the result is 3.
  return count - 1;  // the directory's own descriptor
}

// Reports the soft limit, the one the kernel enforces. An unlimited setting gives no value, since
// RLIM_INFINITY would read as a huge real limit.
std::optional<double> MaxFds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<double>(limit.rlim_cur);
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type, double value,
                                std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    // Every type other than Counter lands here, so callers must pass only Counter or Gauge.
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {metric}};
}

}  // namespace

std::string_view BuildVersion() { return TALVO_VERSION; }

std::optional<ProcStat> ParseProcStat(std::string_view text, long ticks_per_second, long page_size) {
  // "pid (comm) state ppid ...": the name ends at the last ')'.
  size_t close = text.rfind(')');
  // The last ")" is used because a process name may itself contain spaces and parentheses. sysconf
  // reports failure as -1, and the tick rate is a divisor below, so it must be positive.
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::vector<std::string_view> f = Fields(text.substr(close + 1));
  // f[0] is field 3 (state); field n of proc(5) is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  // By the n - 3 rule these are fields 14, 15, 22, 23 and 24; the last index, 21, is why at least
  // 22 entries are required.
  auto utime = Number(f[11]), stime = Number(f[12]), start = Number(f[19]), vsize = Number(f[20]),
       rss = Number(f[21]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  const double ticks = static_cast<double>(ticks_per_second);
  // At 100 ticks per second, 250 user and 50 system ticks give 3 s of CPU time. The start time
  // counts from boot, not from the epoch. Virtual size is already in bytes, but resident size is
  // in pages: 1000 pages of 4096 give 4096000 bytes.
  return ProcStat{(*utime + *stime) / ticks, *start / ticks, *vsize, *rss * static_cast<double>(page_size)};
}

std::optional<double> ParseBootTime(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with("btime ")) return Number(line.substr(6));
    // If the last line has no line feed, this moves past the end of the text and the loop stops.
    pos = end + 1;
  }
  return std::nullopt;
}

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  auto stat_text = ReadFile("/proc/self/stat");
  std::optional<ProcStat> stat;
  if (stat_text) stat = ParseProcStat(*stat_text, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (stat) {
    out.push_back(Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         MetricType::Counter, stat->cpu_seconds));
    out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                         stat->resident_bytes));
    out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                         stat->virtual_bytes));
  }
  if (auto fds = OpenFdCount()) {
    out.push_back(Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  if (auto max = MaxFds()) {
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, *max));
  }
  auto boot_text = ReadFile("/proc/stat");
  std::optional<double> boot = boot_text ? ParseBootTime(*boot_text) : std::nullopt;
  if (stat && boot) {
    // Boot time is in epoch seconds and the process start in seconds after boot: 1700000000 plus
    // 12.5 gives 1700000012.5. Without either part the sum would be meaningless, hence the check
    // for both.
    out.push_back(Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         MetricType::Gauge, *boot + stat->start_seconds));
  }
  // The version is carried by the label, so the value itself tells nothing.
  out.push_back(Family("talvo_agent_build_info", "Build information of the agent, value always 1",
                       MetricType::Gauge, 1, {{"version", std::string(BuildVersion())}}));
  return out;
}

std::string ProcessExpositionText() { return prometheus::TextSerializer().Serialize(ProcessFamilies()); }

}  // namespace talvo::metrics
