// HeldLines: where the entries that a parser holds across lines were built
// from.
//
// A Postfix or Exim parser keeps an entry per queue ID from its first useful
// line (sender, size, HELO name, ...) until the message is done. A restart
// that resumes past that line would rebuild the entry without those fields,
// so the read position that the log loop acknowledges must not pass the
// first line of any entry still held. The parser takes a ticket for the start
// of that line when an entry first receives a field, and gives it back when
// the entry goes; Earliest() is the smallest start among the tickets held.
//
// Entries are created in the order their lines are read, so the tickets are
// kept in that order and the earliest live one is always at the front: a
// hold or a release costs O(1) (amortised), and so does Earliest().
//
// Positions only compare within one generation of the tailer (one file, or
// one content of a truncated file). Lines of an earlier generation cannot be
// read again by a restart, which resumes only in the file the path names, so
// their tickets stop holding anything once a later generation is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/context.h"
#include "core/duration.h"
#include "logs/read_acks.h"

namespace talvo::logs {

class HeldLines {
 public:
  using Ticket = uint64_t;
  static constexpr Ticket kNone = 0;

  // Holds the line that begins at `start`.
  Ticket Hold(const ReadPosition& start);
  // Holds the first line parsed from now on: entries restored at start-up
  // from a saved copy depend on the position the run starts reading at.
  Ticket HoldNextLine();
  // Called with the start of each line before it is parsed.
  void LineStarts(const ReadPosition& start) {
    if (unresolved_ != 0) resolve(start);
  }
  // The entry of `ticket` is gone (kNone and tickets that no longer hold
  // anything are ignored).
  void Release(Ticket ticket);
  // The earliest start held among lines of `generation`; holds of earlier
  // generations are dropped. nullopt when nothing is held (or no line has
  // been parsed yet).
  std::optional<ReadPosition> Earliest(uint32_t generation);

  // Tickets handed out and not yet released or dropped, plus released ones
  // still behind a live one (tests).
  size_t Size() const { return slots_.size(); }

 private:
  // A ReadPosition's fields side by side with the flags: 16 bytes where
  // the struct and the flags would take 24 (a ticket per held message).
  struct Slot {
    int64_t offset = 0;
    uint32_t generation = 0;
    bool live = true;
    bool unresolved = false;  // HoldNextLine, no line parsed yet
    ReadPosition start() const { return ReadPosition{generation, offset}; }
  };
  void resolve(const ReadPosition& start);
  void dropDeadFront();

  std::deque<Slot> slots_;
  Ticket front_ = 1;  // the ticket of slots_.front()
  size_t unresolved_ = 0;
};

// Drops the entries of `table` (a map whose values have `createdAt` and
// `held`) created more than `maxAge` before `now`, giving back their tickets.
template <typename Table>
void DropExpired(Table& table, HeldLines& held, SteadyTime now, Duration maxAge) {
  std::erase_if(table, [&](const auto& kv) {
    if (now - kv.second.createdAt <= maxAge) return false;
    held.Release(kv.second.held);
    return true;
  });
}

}  // namespace talvo::logs
