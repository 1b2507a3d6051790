/*
 * Tracks which log lines are still needed, so that Earliest can name the oldest position among
 * them. Slots stay in hold order and a ticket is front_ plus the slot's index, so slots may leave
 * only at the front.
 */
#include "logs/held_lines.h"

namespace talvo::logs {

HeldLines::Ticket HeldLines::Hold(const ReadPosition& start) {
  slots_.push_back(Slot{start.Offset, start.Generation, true, false});
  return front_ + slots_.size() - 1;
}

HeldLines::Ticket HeldLines::HoldNextLine() {
  slots_.push_back(Slot{0, 0, true, true});
  ++unresolved_;
  return front_ + slots_.size() - 1;
}

void HeldLines::resolve(const ReadPosition& start) {
  for (Slot& slot : slots_) {
    if (!slot.unresolved) continue;
    slot.offset = start.Offset;
    slot.generation = start.Generation;
    slot.unresolved = false;
  }
  unresolved_ = 0;
}

void HeldLines::Release(Ticket ticket) {
  // With front_ 10 and three slots, tickets 10 to 12 are in range; an older one was dropped
  // already and is ignored.
  if (ticket < front_ || ticket - front_ >= slots_.size()) return;
  Slot& slot = slots_[ticket - front_];
  if (!slot.live) return;
  slot.live = false;
  if (slot.unresolved) {
    slot.unresolved = false;
    --unresolved_;
  }
  dropDeadFront();
}

void HeldLines::dropDeadFront() {
  while (!slots_.empty() && !slots_.front().live) {
    slots_.pop_front();
    ++front_;
  }
}

std::optional<ReadPosition> HeldLines::Earliest(uint32_t generation) {
  while (!slots_.empty()) {
    const Slot& front = slots_.front();
    if (front.unresolved) return std::nullopt;
    // A slot of an older generation is discarded even when live; its later Release finds the
    // ticket below front_ and returns.
    if (front.live && front.generation >= generation) return front.start();
    slots_.pop_front();
    ++front_;
  }
  return std::nullopt;
}

}  // namespace talvo::logs
