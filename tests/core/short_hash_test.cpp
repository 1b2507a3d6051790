#include "core/short_hash.h"

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Every byte counts, at every length around the eight-byte words (the last
// word overlaps the one before it), and so does the length: a text and the
// same text with a zero byte added must not collide.
TEST(ShortHashTest, EveryByteAndTheLengthCount) {
  for (size_t length = 1; length <= 25; ++length) {
    std::string base(length, 'A');
    std::set<uint64_t> seen{HashShortText(base)};
    for (size_t i = 0; i < length; ++i) {
      std::string changed = base;
      changed[i] = 'B';
      EXPECT_TRUE(seen.insert(HashShortText(changed)).second) << "length " << length << ", byte " << i;
    }
    EXPECT_TRUE(seen.insert(HashShortText(base + '\0')).second) << "length " << length;
  }
  EXPECT_NE(HashShortText(""), HashShortText(std::string(1, '\0')));
}

// Queue IDs as a mail server numbers them spread over the low bits, which
// pick a table's bucket or a cache's slot.
TEST(ShortHashTest, SequentialIDsSpreadOverLowBits) {
  constexpr uint64_t kSlots = 1024;
  std::set<uint64_t> slots;
  for (int i = 0; i < 1024; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "4F%08X", 0x9A000 + i);
    slots.insert(HashShortText(id) & (kSlots - 1));
  }
  // A uniform hash fills about 1 - 1/e of the slots (647 of 1024).
  EXPECT_GT(slots.size(), 600u);
}

}  // namespace
}  // namespace talvo
