// What the `buffer` command reads of the daemon's disk buffer from outside,
// without decrypting it.
#pragma once

#include <cstdint>
#include <string>

namespace talvo::cli {

// The buffer file the daemon appends to and locks: <dir>/events.ndjson.
std::string BufferFilePath(const std::string& buffer_dir);

// Non-empty lines of the file; 0 when it can't be opened.
int64_t countLines(const std::string& path);

// True when an exclusive advisory lock on the file can't be taken at once
// (the running daemon holds it); false when it can (released at once) or
// when the file can't be opened.
bool isDaemonHoldingLock(const std::string& path);

}  // namespace talvo::cli
