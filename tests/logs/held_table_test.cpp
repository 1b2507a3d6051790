#include "logs/held_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logs/exim.h"
#include "logs/packed_texts.h"
#include "logs/postfix.h"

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
      {3, "short again"},  {1, std::string(300, 'y')},               {1, std::string(255, 'z')},
      {0, std::string(256, 'w')},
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
  // Emptied (and its memory given back), the table fills again.
  for (int i = 0; i < 600; ++i) table.Create("R" + std::to_string(i), Entry{});
  table.Erase("R7");
  EXPECT_EQ(table.Size(), 599u);
  EXPECT_EQ(table.Find("R7"), nullptr);
  ASSERT_NE(table.Find("R599"), nullptr);
  EXPECT_EQ(table.Find("R599")->texts[0], "R599");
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

// Held entries as the build before the compact tables saved them (the same
// keys, written by the same code): they load, and the next delivery line
// of each message gets their fields.
TEST(HeldEntriesFile, SavedByTheFormerTablesLoad) {
  postfixParser postfix;
  ASSERT_EQ(postfix.loadHeld(nlohmann::json::parse(R"({"kind":"postfix","entries":[
      {"queue_id":"4F9D81C2A3","from":"alice@example.com","size":2048,"helo":"client.example.com",
       "tls":"TLS","dkim":"pass","auth":"PLAIN","uid":"33","age_s":120},
      {"queue_id":"5A0000000B","from":"","size":10,"helo":"","tls":"","dkim":"","auth":"","age_s":0}]})")),
            2u);
  auto events = postfix.parseLine("May 14 08:00:02 mail postfix/smtp[2103]: 4F9D81C2A3: to=<bob@example.net>, "
                                  "relay=mx1.example.net[198.51.100.7]:25, delay=1, status=sent (250 ok)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SenderEmail, "alice@example.com");
  EXPECT_EQ(events[0].MessageSize, 2048);
  EXPECT_EQ(events[0].HeloName, "client.example.com");
  EXPECT_EQ(events[0].TLSStatus, "TLS");
  EXPECT_EQ(events[0].DKIMStatus, "pass");
  EXPECT_EQ(events[0].AuthMethod, "PLAIN");
  EXPECT_EQ(events[0].Metadata.FindText("local_uid"), "33");

  eximParser exim;
  ASSERT_EQ(exim.loadHeld(nlohmann::json::parse(R"({"kind":"exim","entries":[
      {"message_id":"1tNxAb-00000000Ab1-Cd3x","from":"acct1@shop.example","size":7,"ip":"","helo":"",
       "auth":"","tls":"","dkim":"","user":"acct1","proto":"local","account":"acct1",
       "script_dir":"/home/acct1/public_html","age_s":7200},
      {"message_id":"1tNxAc-0001Ab-Cd","from":"b@shop.example","size":9,"ip":"192.0.2.10","helo":"client.example.com",
       "auth":"dovecot_login","tls":"TLS1.3:TLS_AES_256_GCM_SHA384:256","dkim":"pass","age_s":1}]})")),
            2u);
  events = exim.parseLine("2026-12-19 10:00:00 1tNxAc-0001Ab-Cd => a@gmail.com R=d T=remote_smtp H=m [142.250.1.26]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SenderEmail, "b@shop.example");
  EXPECT_EQ(events[0].SendingIP, "192.0.2.10");
  EXPECT_EQ(events[0].HeloName, "client.example.com");
  EXPECT_EQ(events[0].AuthMethod, "dovecot_login");
  EXPECT_EQ(events[0].TLSStatus, "TLS1.3:TLS_AES_256_GCM_SHA384:256");
  EXPECT_EQ(events[0].MessageSize, 9);
  events = exim.parseLine("2026-12-19 10:00:00 1tNxAb-00000000Ab1-Cd3x => a@gmail.com R=d T=remote_smtp H=m [142.250.1.26]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metadata.FindText("local_user"), "acct1");
  EXPECT_EQ(events[0].Metadata.FindText("script_dir"), "/home/acct1/public_html");
  EXPECT_EQ(events[0].Metadata.FindText("cpanel_account"), "acct1");
}

}  // namespace
}  // namespace talvo::logs
