// Metrics of the agent's own process and build, as the Prometheus client
// libraries of other languages export them by default:
//   process_cpu_seconds_total       counter, user + system CPU time
//   process_resident_memory_bytes   gauge
//   process_virtual_memory_bytes    gauge
//   process_open_fds                gauge
//   process_max_fds                 gauge, the soft limit on open files
//   process_start_time_seconds      gauge, Unix time of the process start
// and talvo_agent_build_info{version="<the build's version>"} 1.
//
// They are read from /proc when a page is rendered, so they cost nothing
// between scrapes. A value that can't be read is left out of the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

namespace talvo::metrics {

// The version this binary was built as (the project's version).
std::string_view BuildVersion();

// The figures of /proc/<pid>/stat that the process metrics use.
struct ProcStat {
  double cpu_seconds = 0;         // utime + stime
  double start_seconds = 0;       // since boot
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

// Parses the text of /proc/<pid>/stat (the command name may hold spaces and
// parentheses); `ticks_per_second` and `page_size` convert its units.
std::optional<ProcStat> ParseProcStat(std::string_view text, long ticks_per_second, long page_size);

// The "btime" line of /proc/stat: the boot time in Unix seconds.
std::optional<double> ParseBootTime(std::string_view proc_stat_text);

// The process and build families of the calling process.
std::vector<prometheus::MetricFamily> ProcessFamilies();

// ProcessFamilies() in the Prometheus text exposition format.
std::string ProcessExpositionText();

}  // namespace talvo::metrics
