// Tailer: follows one growing log file and hands each new complete line, in
// order, to a channel of text.
//
// It waits for a file that does not exist yet (back-off 1 s doubling to 30 s),
// survives rotation (the path names a new inode: the old, still-open file is
// first read to its end, then the new file is read from its start) and
// truncation (the file shrank: read again from its start), and, with a state
// directory, remembers across restarts how far it has read. It reacts to
// inotify events on the file's directory and falls back to polling once per
// tick when notifications are not available.
//
// Lines are sent without their line feed (a carriage return before it stays);
// empty lines are not sent; an incomplete last line is sent only once the
// writer completes it. The complete lines of one read (up to 64 KiB) go to
// the channel in one call, so that the reader of the channel wakes up once
// per batch rather than once per line. A full channel blocks reading
// (back-pressure); when the context ends meanwhile, the lines not handed over
// are dropped and the saved position lies just past the last one that was.
//
// All waits go through poll() with the context's eventfd; an idle tailer
// sleeps until a notification, its tick or cancellation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace talvo::logs {

struct TailerOptions {
  // Period of the state save, rotation check and (when polling) size check.
  Duration tick = std::chrono::seconds(1);
  // waitForFile back-off: first wait and cap (doubling in between).
  Duration wait_initial = std::chrono::seconds(1);
  Duration wait_max = std::chrono::seconds(30);
  // Skip inotify and poll (what happens when inotify is unavailable).
  bool force_polling = false;
};

// The saved position: the inode of the file being read and the offset of the
// first byte not yet handed out as part of a line.
struct tailerState {
  uint64_t Inode = 0;
  int64_t Offset = 0;
};

class Tailer {
 public:
  Tailer(std::string path, bool startFromEnd, std::string stateDir, TailerOptions options = {});

  // Follows the file until `ctx` ends (returns the context's error, after
  // saving the position) or the notification stream closes (returns success).
  // Never closes `lines`.
  Status Tail(const Context& ctx, Channel<std::string>& lines);

  // The polling variant used when notifications are unavailable; it neither
  // reads nor writes the state file.
  Status pollTail(const Context& ctx, Channel<std::string>& lines);

  // The state file: "<stateDir>/<path with '/' and '\' as '_'>.state"; "" when
  // there is no state directory.
  std::string statePath() const;
  // The saved state; nullopt when there is none or it cannot be read/decoded.
  std::optional<tailerState> loadState() const;
  // Writes {"inode":N,"offset":M} (mode 0640, directory 0750). Errors are
  // ignored: a bad state file only means starting without it.
  void saveState(uint64_t inode, int64_t offset) const;

  const std::string& path() const { return path_; }

 private:
  class Run;
  std::string path_;
  bool startFromEnd_;
  std::string stateDir_;
  TailerOptions options_;
};

// Opens `path` read-only, waiting with back-off (initial, doubling, capped at
// max) until it exists; logs "waiting for log file to appear" and "log file
// found". Returns the descriptor or the context's error.
Result<int> waitForFile(const Context& ctx, const std::string& path, Duration initial = std::chrono::seconds(1),
                        Duration max = std::chrono::seconds(30));

// Inode number of an open file / of a path; 0 when it cannot be read.
uint64_t fileInode(int fd);
uint64_t pathInode(const std::string& path);

// The directory whose notifications cover `path`: the part before the last
// "/", "/" for a file directly under the root, "." for a bare name.
std::string watchDirOf(const std::string& path);

}  // namespace talvo::logs
