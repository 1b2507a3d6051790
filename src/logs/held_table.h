// HeldTable<Entry>: the messages a log parser holds until the mail server
// logs their end, bounded in age and in number.
//
// A message's entry (sender, size, HELO, ...) must outlive every delivery
// attempt of the message: retries come minutes to days after the arrival.
// An entry therefore lives until the parser erases it (the message's
// "Completed" or "removed" line), until it is older than the maximum age
// (the MTA's own queue lifetime), or until the table is full and it is the
// oldest entry. Entries are kept in a list in the order they were stored
// (an entry stored again moves to the newest end), so expiry and eviction
// touch only the entries they remove.
//
// Entry must have `SteadyTime createdAt` and `HeldLines::Ticket held`; the
// table gives a ticket back to HeldLines whenever its entry goes.
//
// Not thread-safe: the parser that owns it serialises access.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/duration.h"
#include "logs/held_lines.h"
#include "logs/queue_id_table.h"

namespace talvo::logs {

template <typename Entry>
class HeldTable {
  struct Slot {
    Entry entry;
    Slot* older = nullptr;
    Slot* newer = nullptr;
    const std::string* key = nullptr;  // the map node's own key (stable)
  };
  using Map = QueueIDTable<Slot>;

 public:
  explicit HeldTable(HeldLines& held) : held_(held) {}
  HeldTable(const HeldTable&) = delete;
  HeldTable& operator=(const HeldTable&) = delete;

  // The entry stored under `id`, or nullptr.
  Entry* Find(std::string_view id) {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second.entry;
  }
  bool Contains(std::string_view id) const { return map_.find(id) != map_.end(); }

  // Stores `entry` under `id` as the newest entry, replacing (and releasing)
  // one stored there before. The caller enforces the bound afterwards
  // (EvictBeyond). Returns the stored entry.
  Entry& Put(std::string_view id, Entry entry) {
    auto it = map_.find(id);
    if (it != map_.end()) {
      Slot& slot = it->second;
      held_.Release(slot.entry.held);
      unlink(slot);
      slot.entry = std::move(entry);
      linkNewest(slot);
      return slot.entry;
    }
    it = map_.emplace(std::string(id), Slot{std::move(entry)}).first;
    it->second.key = &it->first;
    linkNewest(it->second);
    return it->second.entry;
  }

  // Stores `entry` under `id`, which holds none, as the newest entry (one
  // lookup fewer than Put). REQUIRES: !Contains(id).
  Entry& Create(std::string_view id, Entry entry) {
    auto it = map_.emplace(std::string(id), Slot{std::move(entry)}).first;
    it->second.key = &it->first;
    linkNewest(it->second);
    return it->second.entry;
  }

  // Removes the entry under `id`, if any.
  void Erase(std::string_view id) {
    auto it = map_.find(id);
    if (it == map_.end()) return;
    held_.Release(it->second.entry.held);
    unlink(it->second);
    map_.erase(it);
  }

  // Removes the entries stored more than `maxAge` before `now` (one exactly
  // that old stays). Returns how many went.
  size_t Expire(SteadyTime now, Duration maxAge) {
    size_t removed = 0;
    while (oldest_ != nullptr && now - oldest_->entry.createdAt > maxAge) {
      eraseSlot(*oldest_);
      ++removed;
    }
    return removed;
  }

  // Removes the oldest entries while more than `maxEntries` are stored.
  // Returns how many went.
  size_t EvictBeyond(size_t maxEntries) {
    size_t removed = 0;
    while (map_.size() > maxEntries && oldest_ != nullptr) {
      eraseSlot(*oldest_);
      ++removed;
    }
    return removed;
  }

  size_t Size() const { return map_.size(); }

  // Calls fn(const std::string& id, const Entry&) for every entry, oldest
  // first.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const Slot* s = oldest_; s != nullptr; s = s->newer) fn(*s->key, s->entry);
  }

 private:
  void linkNewest(Slot& s) {
    s.older = newest_;
    s.newer = nullptr;
    if (newest_ != nullptr) newest_->newer = &s;
    newest_ = &s;
    if (oldest_ == nullptr) oldest_ = &s;
  }
  void unlink(Slot& s) {
    (s.older != nullptr ? s.older->newer : oldest_) = s.newer;
    (s.newer != nullptr ? s.newer->older : newest_) = s.older;
    s.older = s.newer = nullptr;
  }
  void eraseSlot(Slot& s) {
    held_.Release(s.entry.held);
    unlink(s);
    std::string_view key = *s.key;
    auto it = map_.find(key);
    map_.erase(it);
  }

  HeldLines& held_;
  Map map_;
  Slot* oldest_ = nullptr;
  Slot* newest_ = nullptr;
};

// An entry's age in whole seconds, as the held-entries file keeps it.
inline int64_t AgeSeconds(SteadyTime now, SteadyTime createdAt) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - createdAt).count());
}

// The creation time of an entry restored with `ageSeconds` (a negative age
// reads as 0, and ages are capped at ten years).
inline SteadyTime RestoredCreatedAt(SteadyTime now, int64_t ageSeconds) {
  constexpr int64_t kMaxAge = int64_t{10} * 366 * 24 * 3600;
  return now - std::chrono::seconds(std::clamp<int64_t>(ageSeconds, 0, kMaxAge));
}

}  // namespace talvo::logs
