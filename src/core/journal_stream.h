// Whether a log line goes to the systemd journal, and the priority prefix
// journald reads from such a line.
//
// systemd sets JOURNAL_STREAM ("<device>:<inode>") for a service whose
// standard output or error is connected to journald (sd-daemon(3)). A line
// written there that starts with "<N>" gets syslog priority N, and journald
// strips the prefix; without it every line is priority 6 (info). The loggers
// (core/log.h) prefix their lines only when their stream is the journal, so
// that `journalctl -p warning` works while output elsewhere stays bare.
#pragma once

#include <string_view>

#include "core/log.h"

namespace talvo::log {

// Whether JOURNAL_STREAM names the file that `fd` refers to (same device and
// inode). False when it is unset or malformed, or for a negative fd.
bool IsJournalStream(int fd);

// "<3>" error, "<4>" warning, "<6>" info, "<7>" debug.
std::string_view JournalPriorityPrefix(Level level);

}  // namespace talvo::log
