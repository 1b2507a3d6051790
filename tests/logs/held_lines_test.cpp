#include "logs/held_lines.h"

#include <gtest/gtest.h>

namespace talvo::logs {
namespace {

ReadPosition At(uint32_t gen, int64_t offset) { return {gen, offset}; }

// The earliest live hold is reported whatever order the entries go in, and
// released tickets never count again.
TEST(HeldLines, EarliestFollowsReleasesInAnyOrder) {
  HeldLines held;
  EXPECT_EQ(held.Earliest(1), std::nullopt);
  auto a = held.Hold(At(1, 10));
  auto b = held.Hold(At(1, 20));
  auto c = held.Hold(At(1, 30));
  EXPECT_EQ(held.Earliest(1), At(1, 10));
  held.Release(b);
  EXPECT_EQ(held.Earliest(1), At(1, 10));
  held.Release(a);
  EXPECT_EQ(held.Earliest(1), At(1, 30));
  held.Release(a);                   // twice: ignored
  held.Release(HeldLines::kNone);    // no ticket: ignored
  EXPECT_EQ(held.Earliest(1), At(1, 30));
  held.Release(c);
  EXPECT_EQ(held.Earliest(1), std::nullopt);
  EXPECT_EQ(held.Size(), 0u);
}

// Holds of an earlier generation (a file a restart can't read again) stop
// counting once a later generation is asked for; their tickets can still be
// released without effect on later ones.
TEST(HeldLines, EarlierGenerationsHoldNothing) {
  HeldLines held;
  auto old = held.Hold(At(1, 500));
  auto cur = held.Hold(At(2, 40));
  EXPECT_EQ(held.Earliest(1), At(1, 500));
  EXPECT_EQ(held.Earliest(2), At(2, 40));
  held.Release(old);
  EXPECT_EQ(held.Earliest(2), At(2, 40));
  held.Release(cur);
  EXPECT_EQ(held.Earliest(2), std::nullopt);
}

// Restored entries hold the first line parsed after them.
TEST(HeldLines, HoldNextLineTakesTheNextLineStart) {
  HeldLines held;
  auto restored = held.HoldNextLine();
  auto gone = held.HoldNextLine();
  EXPECT_EQ(held.Earliest(1), std::nullopt);  // no line parsed yet
  held.Release(gone);
  held.LineStarts(At(1, 7));
  auto later = held.Hold(At(1, 9));
  held.LineStarts(At(1, 9));
  EXPECT_EQ(held.Earliest(1), At(1, 7));
  held.Release(restored);
  EXPECT_EQ(held.Earliest(1), At(1, 9));
  held.Release(later);
  EXPECT_EQ(held.Earliest(1), std::nullopt);
}

}  // namespace
}  // namespace talvo::logs
