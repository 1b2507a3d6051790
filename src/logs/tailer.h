// Tailer: follows one growing log file and hands each new complete line, in
// order, to a channel of text.
//
// It waits for a file that does not exist yet (back-off 1 s doubling to 30 s),
// survives rotation (the path names a new inode: the old, still-open file is
// first read to its end, then the new file is read from its start) and
// truncation (the file shrank: read again from its start), and, with a state
// directory, remembers across restarts how far it has read. It reacts to
// inotify events on the file's directory and falls back to polling once per
// tick when notifications are not available. A truncation is also recognised
// when the file grew back past the old position before the tailer looked:
// the fingerprint of its first bytes changed (see tail_state.h); the state
// file keeps the fingerprint, so this holds across a restart too.
//
// With acknowledgements (SetAcks), the saved position is the acknowledged
// one: it never runs ahead of lines whose events are not done yet. That can
// be offset 0 (a queue entry held from the file's first line), which a
// restart uses when the saved fingerprint covers some bytes; a state saved
// while the file was empty still counts as no position.
//
// A line is at most `max_line` bytes (1 MiB): the rest of a longer line, up
// to its line feed, is skipped, counted in "log_lines_too_long_total" and
// logged once per file; the lines after it are read as usual.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "logs/read_acks.h"
#include "logs/tail_state.h"

namespace talvo::logs {

struct TailerOptions {
  // Period of the state save, rotation check and (when polling) size check.
  Duration tick = std::chrono::seconds(1);
  // waitForFile back-off: first wait and cap (doubling in between).
  Duration wait_initial = std::chrono::seconds(1);
  Duration wait_max = std::chrono::seconds(30);
  // Skip inotify and poll (what happens when inotify is unavailable).
  bool force_polling = false;
  // Longest line handed out, in bytes (without its line feed).
  size_t max_line = 1 << 20;
};

// Which file content a line comes from, the same in every run that reads
// it: the file's inode and the fingerprint of its first line
// (FirstLineFingerprint). Another file, or new content written over a
// truncated one, has another identity, unless its first line is byte for
// byte the old one's (which the time stamps of log lines make unlikely) and
// it has the same inode. FirstLine is nullopt when it could not be read: the
// lines then have no stable identity.
struct FileIdentity {
  uint64_t Inode = 0;
  std::optional<Fingerprint> FirstLine;
  bool operator==(const FileIdentity&) const = default;
};

// The lines of one read, one after the other, and the file they come from.
struct LineBlock {
  std::string Text;
  FileIdentity File;
};

// One line as the tailer hands it out: its text without the line feed, and
// the position just past its line feed. The lines read together share one
// block; each holds a reference to it, so the text stays valid for as long
// as the TailLine (or a copy) lives.
struct TailLine {
  std::string_view Text;
  ReadPosition End;
  std::shared_ptr<const LineBlock> Block;
  // The file the line comes from; nullptr when it is not known.
  const FileIdentity* File() const { return Block ? &Block->File : nullptr; }
};

class Tailer {
 public:
  Tailer(std::string path, bool startFromEnd, std::string stateDir, TailerOptions options = {});

  // Follows the file until `ctx` ends (returns the context's error, after
  // saving the position) or the notification stream closes (returns success).
  // Never closes `lines`.
  Status Tail(const Context& ctx, Channel<TailLine>& lines);

  // The polling variant used when notifications are unavailable; it neither
  // reads nor writes the state file.
  Status pollTail(const Context& ctx, Channel<TailLine>& lines);

  // Saves acknowledged positions (taken from `acks`) instead of read ones.
  // Set before Tail.
  void SetAcks(std::shared_ptr<ReadAcks> acks) { acks_ = std::move(acks); }
  const std::shared_ptr<ReadAcks>& acks() const { return acks_; }
  // After Tail returned: saves a position of its last file, for the
  // acknowledgements that arrive after the run (see ReadAcks::Close).
  ReadAcks::Saver finalSaver() const;
  // After Tail returned: the inode and fingerprint of its last file, and
  // the generation of the positions read from it.
  const tailerState& lastFile() const { return last_; }
  uint32_t lastGeneration() const { return lastGeneration_; }

  // The state file (see StateFile); "" when there is no state directory.
  std::string statePath() const { return state_.path(); }
  std::optional<tailerState> loadState() const { return state_.Load(); }
  void saveState(const tailerState& state) const { state_.Save(state); }

  const std::string& path() const { return path_; }

 private:
  class Run;
  std::string path_;
  bool startFromEnd_;
  StateFile state_;
  TailerOptions options_;
  std::shared_ptr<ReadAcks> acks_;
  // The file of the last run: its inode, fingerprint and generation.
  tailerState last_;
  uint32_t lastGeneration_ = 0;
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
