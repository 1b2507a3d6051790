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
// Entry must have `PackedTexts<...> texts` whose text 0 is the message's ID
// (the table sets it), `SteadyTime createdAt` and `HeldLines::Ticket held`;
// the table gives a ticket back to HeldLines whenever its entry goes.
//
// Memory: a table may hold 200,000 messages that never finish (a flood), so
// an entry costs little beyond its texts: the entries sit in fixed blocks of
// kBlock slots (never moved, so an Entry& stays valid until that entry is
// removed), linked oldest to newest by 32-bit slot numbers, and the index is
// an open-addressing array of 32-bit slot numbers (linear probing, at most
// 7/8 full, deletion by backward shift), hashed with HashShortText on the ID.
// A table that empties after holding more than one block gives its memory
// back.
//
// Not thread-safe: the parser that owns it serialises access.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/short_hash.h"
#include "logs/held_lines.h"

namespace talvo::logs {

template <typename Entry>
class HeldTable {
  using SlotNo = uint32_t;
  static constexpr SlotNo kNil = 0xFFFFFFFF;
  static constexpr size_t kBlockBits = 8;
  static constexpr size_t kBlock = size_t{1} << kBlockBits;

  struct Slot {
    Entry entry;
    SlotNo older = kNil;
    SlotNo newer = kNil;  // the next free slot while the slot is free
  };

 public:
  explicit HeldTable(HeldLines& held) : held_(held) {}
  HeldTable(const HeldTable&) = delete;
  HeldTable& operator=(const HeldTable&) = delete;

  // The entry stored under `id`, or nullptr.
  Entry* Find(std::string_view id) {
    size_t b = bucketOf(id);
    return b == kNoBucket ? nullptr : &slot(index_[b] - 1).entry;
  }
  bool Contains(std::string_view id) const { return bucketOf(id) != kNoBucket; }

  // Stores `entry` under `id` as the newest entry, replacing (and releasing)
  // one stored there before. The caller enforces the bound afterwards
  // (EvictBeyond). Returns the stored entry.
  Entry& Put(std::string_view id, Entry entry) {
    size_t b = bucketOf(id);
    if (b == kNoBucket) return Create(id, std::move(entry));
    SlotNo n = index_[b] - 1;
    Slot& s = slot(n);
    held_.Release(s.entry.held);
    unlink(n);
    entry.texts.Set(0, id);
    s.entry = std::move(entry);
    linkNewest(n);
    return s.entry;
  }

  // Stores `entry` under `id`, which holds none, as the newest entry (one
  // lookup fewer than Put). REQUIRES: !Contains(id).
  Entry& Create(std::string_view id, Entry entry) {
    entry.texts.Set(0, id);
    if ((size_ + 1) * 8 > index_.size() * 7) grow();
    SlotNo n = takeSlot();
    Slot& s = slot(n);
    s.entry = std::move(entry);
    index_[freeBucketFor(s.entry.texts[0])] = n + 1;
    ++size_;
    linkNewest(n);
    return s.entry;
  }

  // Removes the entry under `id`, if any.
  void Erase(std::string_view id) {
    size_t b = bucketOf(id);
    if (b != kNoBucket) eraseAt(b);
  }

  // Removes the entries stored more than `maxAge` before `now` (one exactly
  // that old stays). Returns how many went.
  size_t Expire(SteadyTime now, Duration maxAge) {
    size_t removed = 0;
    while (oldest_ != kNil && now - slot(oldest_).entry.createdAt > maxAge) {
      eraseAt(bucketOf(slot(oldest_).entry.texts[0]));
      ++removed;
    }
    return removed;
  }

  // Removes the oldest entries while more than `maxEntries` are stored.
  // Returns how many went.
  size_t EvictBeyond(size_t maxEntries) {
    size_t removed = 0;
    while (size_ > maxEntries && oldest_ != kNil) {
      eraseAt(bucketOf(slot(oldest_).entry.texts[0]));
      ++removed;
    }
    return removed;
  }

  size_t Size() const { return size_; }

  // Calls fn(std::string_view id, const Entry&) for every entry, oldest
  // first.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (SlotNo n = oldest_; n != kNil; n = slot(n).newer) fn(slot(n).entry.texts[0], slot(n).entry);
  }

 private:
  static constexpr size_t kNoBucket = ~size_t{0};

  Slot& slot(SlotNo n) { return blocks_[n >> kBlockBits][n & (kBlock - 1)]; }
  const Slot& slot(SlotNo n) const { return blocks_[n >> kBlockBits][n & (kBlock - 1)]; }
  size_t home(std::string_view id) const { return static_cast<size_t>(HashShortText(id)) & (index_.size() - 1); }

  // The bucket that holds `id`, or kNoBucket.
  size_t bucketOf(std::string_view id) const {
    if (size_ == 0) return kNoBucket;
    const size_t mask = index_.size() - 1;
    for (size_t b = home(id);; b = (b + 1) & mask) {
      SlotNo v = index_[b];
      if (v == 0) return kNoBucket;
      if (slot(v - 1).entry.texts[0] == id) return b;
    }
  }
  // The first empty bucket on `id`'s probe sequence.
  size_t freeBucketFor(std::string_view id) const {
    const size_t mask = index_.size() - 1;
    size_t b = home(id);
    while (index_[b] != 0) b = (b + 1) & mask;
    return b;
  }

  void grow() {
    std::vector<SlotNo> bigger(std::max<size_t>(16, index_.size() * 2), 0);
    index_.swap(bigger);
    for (SlotNo n = oldest_; n != kNil; n = slot(n).newer) index_[freeBucketFor(slot(n).entry.texts[0])] = n + 1;
  }

  SlotNo takeSlot() {
    if (free_ != kNil) {
      SlotNo n = free_;
      free_ = slot(n).newer;
      return n;
    }
    if ((made_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique<Slot[]>(kBlock));
    return made_++;
  }

  // Removes the entry whose slot number is in bucket `b`, moving later
  // entries of the same probe run back so that no lookup meets a hole.
  void eraseAt(size_t b) {
    const size_t mask = index_.size() - 1;
    SlotNo n = index_[b] - 1;
    Slot& s = slot(n);
    held_.Release(s.entry.held);
    unlink(n);
    s.entry = Entry{};
    s.newer = free_;
    free_ = n;
    --size_;
    index_[b] = 0;
    if (size_ == 0 && blocks_.size() > 1) {
      // Empty after a flood: the slots and the index go back to the
      // allocator (a table of one block keeps it, to spare a quiet server
      // an allocation per message).
      release();
      return;
    }
    size_t hole = b;
    for (size_t j = (b + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
      size_t h = home(slot(index_[j] - 1).entry.texts[0]);
      // The entry at j may fill the hole unless its home lies after the
      // hole, up to j (cyclically).
      if (((j - h) & mask) >= ((j - hole) & mask)) {
        index_[hole] = index_[j];
        index_[j] = 0;
        hole = j;
      }
    }
  }

  void release() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    index_.clear();
    index_.shrink_to_fit();
    made_ = 0;
    free_ = kNil;
    oldest_ = newest_ = kNil;
  }

  void linkNewest(SlotNo n) {
    Slot& s = slot(n);
    s.older = newest_;
    s.newer = kNil;
    if (newest_ != kNil) slot(newest_).newer = n;
    newest_ = n;
    if (oldest_ == kNil) oldest_ = n;
  }
  void unlink(SlotNo n) {
    Slot& s = slot(n);
    (s.older != kNil ? slot(s.older).newer : oldest_) = s.newer;
    (s.newer != kNil ? slot(s.newer).older : newest_) = s.older;
    s.older = s.newer = kNil;
  }

  HeldLines& held_;
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  SlotNo made_ = 0;    // slots handed out so far (free or used)
  SlotNo free_ = kNil;  // the free slots, linked through `newer`
  std::vector<SlotNo> index_;  // slot number + 1 per bucket, 0: empty; a power of two in size
  size_t size_ = 0;
  SlotNo oldest_ = kNil;
  SlotNo newest_ = kNil;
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
