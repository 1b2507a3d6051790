#include "logs/held_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "logs/packed_texts.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;

// Setting texts one by one, in place or in a new block, and all at once,
// always reads back what was set, including texts that point into the
// object itself and texts past the 65535-byte cut.
TEST(PackedTexts, SetReadsBackInEveryOrder) {
  PackedTexts<4> t;
  EXPECT_EQ(t[0], "");
  EXPECT_EQ(t[3], "");
  const std::string longText(70000, 'x');
  struct Step {
    size_t i;
    std::string text;
  };
  const std::vector<Step> steps = {
      {2, "middle"},       {0, "4F9D81C2A3"}, {3, "last"},          {2, "a much longer middle text than before"},
      {2, "short"},        {1, ""},           {1, "now-set"},       {0, "4F9D81C2A4"},  // same length: in place
      {3, ""},             {2, ""},           {3, longText},        {0, ""},
  };
  std::string want[4];
  for (const Step& s : steps) {
    SCOPED_TRACE(s.i);
    t.Set(s.i, s.text);
    want[s.i] = s.text.substr(0, PackedTexts<4>::kMaxText);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(t[k], want[k]) << k;
  }
  // A text taken from the object itself.
  t.Set(1, "abcdef");
  t.Set(2, t[1].substr(2));
  EXPECT_EQ(t[2], "cdef");
  t.Set(1, t[1]);
  EXPECT_EQ(t[1], "abcdef");

  PackedTexts<4> u;
  u.Assign({"id", "", "c", "dd"}, 64);
  EXPECT_EQ(u[0], "id");
  EXPECT_EQ(u[2], "c");
  u.Set(1, "fits in the room");
  EXPECT_EQ(u[1], "fits in the room");
  EXPECT_EQ(u[3], "dd");
  PackedTexts<4> moved = std::move(u);
  EXPECT_EQ(moved[3], "dd");
  EXPECT_EQ(u[3], "");  // NOLINT: a moved-from object reads empty
}

struct Entry {
  PackedTexts<2> texts;  // the ID, one field
  SteadyTime createdAt{};
  HeldLines::Ticket held = HeldLines::kNone;
};

// Thousands of random stores, erasures, evictions and expiries, checked
// after each step against a plain map: every ID finds exactly its own entry,
// the order is the storing order, and every removed entry gave its ticket
// back. IDs of one length share a hash home often enough in a small index
// to exercise probing and the backward shift of erasure.
TEST(HeldTable, AgreesWithAPlainMap) {
  HeldLines held;
  HeldTable<Entry> table(held);
  std::map<std::string, std::string> model;  // id -> field
  std::vector<std::string> order;            // oldest first
  std::mt19937 rng(7);
  SteadyTime now{};
  auto id = [&] { return "Q" + std::to_string(rng() % 3000); };
  auto forget = [&](const std::string& key) {
    model.erase(key);
    std::erase(order, key);
  };
  for (int step = 0; step < 20000; ++step) {
    now += 1s;
    int op = static_cast<int>(rng() % 100);
    std::string key = id();
    if (op < 45) {
      Entry e;
      e.texts.Set(1, "field-" + key + "-" + std::to_string(step));
      e.createdAt = now;
      e.held = held.Hold(ReadPosition{1, step});
      std::string field(e.texts[1]);
      if (table.Contains(key)) {
        table.Put(key, std::move(e));
      } else {
        table.Create(key, std::move(e));
      }
      forget(key);
      model[key] = field;
      order.push_back(key);
    } else if (op < 80) {
      table.Erase(key);
      forget(key);
    } else if (op < 90) {
      size_t cap = model.size() * 3 / 4;
      size_t removed = table.EvictBeyond(cap);
      EXPECT_EQ(removed, model.size() - std::min(model.size(), cap));
      while (model.size() > cap) forget(order.front());
    } else {
      Duration maxAge = std::chrono::seconds(200 + rng() % 2000);
      table.Expire(now, maxAge);
      for (const std::string& k : std::vector<std::string>(order)) {
        const Entry* e = table.Find(k);
        if (e == nullptr) {
          forget(k);
        } else {
          EXPECT_LE(now - e->createdAt, maxAge) << k;
        }
      }
    }
    ASSERT_EQ(table.Size(), model.size()) << step;
    if (step % 97 == 0 || step > 19900) {
      for (const auto& [k, field] : model) {
        const Entry* e = table.Find(k);
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(e->texts[0], k);
        EXPECT_EQ(e->texts[1], field);
      }
      std::vector<std::string> seen;
      table.ForEach([&](std::string_view k, const Entry&) { seen.emplace_back(k); });
      ASSERT_EQ(seen, order) << step;
    }
  }
  table.EvictBeyond(0);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(held.Earliest(1), std::nullopt);
  EXPECT_EQ(held.Size(), 0u);
}

// Expiry keeps an entry exactly maxAge old and removes older ones only.
TEST(HeldTable, ExpiryBoundary) {
  HeldLines held;
  HeldTable<Entry> table(held);
  SteadyTime t0{};
  for (int i = 0; i < 3; ++i) {
    Entry e;
    e.createdAt = t0 + std::chrono::minutes(i);
    table.Create("M" + std::to_string(i), std::move(e));
  }
  EXPECT_EQ(table.Expire(t0 + 5min, 5min), 0u);
  EXPECT_EQ(table.Expire(t0 + 6min + 1s, 5min), 2u);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_NE(table.Find("M2"), nullptr);
}

}  // namespace
}  // namespace talvo::logs
