/*
 * Runs the Plesk, native Plesk and Zimbra collectors over recorded mail logs and compares every
 * event, field by field, with a table of expected rows. The three are created by type name through
 * the registry, and the type name also appears in each event's metadata, which is how one table
 * can serve both Plesk variants. The factory tests at the end check which settings are accepted
 * and the exact error text for the rest.
 */
#include "logs/plesk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logs/plesk_native.h"
#include "registry/registry.h"
#include "logs/run_collector.h"

namespace talvo::logs {
namespace {

// Rows are filled by position and the first seven fields are all strings, so a swapped pair still
// compiles and shows up only as a failed comparison.
struct Want {
  std::string queueID, status, domain, sender, ip, response, time;
  int64_t size, queueMs;
  std::string auth;
  // The default lets rows without a local user leave the last value out.
  std::string localUID = "";
};

// Rows are matched by index, so the table has to follow the order of the events.
void ExpectEvents(const std::vector<RawEvent>& events, const std::vector<Want>& want,
                  const std::string& collector) {
  // A fatal check, because the loop indexes both vectors up to the size of the expected table.
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const RawEvent& ev = events[i];
    MetadataMap meta = {{"collector", collector},
                        {"delivery_status", want[i].status},
                        {"queue_id", want[i].queueID}};
    // The key is added only for rows that have a value. As the maps are compared whole, an event
    // that carries local_uid for one of the other rows fails.
    if (!want[i].localUID.empty()) meta.Set("local_uid", want[i].localUID);
    EXPECT_EQ(ev.Metadata, meta);
    EXPECT_EQ(ev.RecipientDomain, want[i].domain);
    EXPECT_EQ(ev.SenderEmail, want[i].sender);
    EXPECT_EQ(ev.EnvelopeFrom, want[i].sender);
    EXPECT_EQ(ev.SendingIP, want[i].ip);
    EXPECT_EQ(ev.SMTPResponse, want[i].response);
    EXPECT_EQ(FormatRFC3339Nano(ev.Timestamp), want[i].time);
    EXPECT_EQ(ev.MessageSize, want[i].size);
    EXPECT_EQ(ev.QueueTimeMs, want[i].queueMs);
    EXPECT_EQ(ev.AuthMethod, want[i].auth);
  }
}

// The Plesk fixture: a two-recipient message (sent, deferred), a NOQUEUE
// reject, and a bounced message submitted by a web script.
const std::vector<Want> kPleskEvents = {
    {"4TqC2y1ZbcdK", "sent", "example.net", "info@example.com", "203.0.113.25",
     "250 2.0.0 Ok: queued as 9A1B2C3D", "2024-05-14T09:00:01.25Z", 4096, 950, "LOGIN"},
    {"4TqC2y1ZbcdK", "deferred", "example.org", "info@example.com", "203.0.113.30",
     "host mx1.example.org[203.0.113.30] said: 451 4.7.1 Greylisted, try again later (in reply "
     "to RCPT TO command)",
     "2024-05-14T09:00:01.3Z", 4096, 1000, "LOGIN"},
    {"4TqC3z2AbcdL", "bounced", "example.com", "www-data@example.com", "203.0.113.40",
     "host mx.example.com[203.0.113.40] said: 550 5.1.1 <nobody@example.com>: Recipient address "
     "rejected: User unknown (in reply to RCPT TO command)",
     "2024-05-14T09:06:01Z", 1200, 900, "", "10001"},
};

// The first two rows are one message: they share queue id, sender, size and login method, while
// address, response, time and queue time differ per recipient, 950 ms against 1000 ms. The NOQUEUE
// reject has no row.
TEST(PleskCollectorTest, EventsCarryPleskAndThePostfixFields) {
  auto events = RunCollector("plesk", TALVO_FIXTURES_DIR "/plesk/maillog", kPleskEvents.size());
  ExpectEvents(events, kPleskEvents, "plesk");
}

// Same log and same rows as the test above; only the collector name may differ.
TEST(PleskNativeCollectorTest, EventsCarryPleskNative) {
  auto events =
      RunCollector("plesk_native", TALVO_FIXTURES_DIR "/plesk/maillog", kPleskEvents.size());
  ExpectEvents(events, kPleskEvents, "plesk_native");
}

TEST(ZimbraCollectorTest, EventsCarryZimbra) {
  // The hand-over to amavis on loopback makes no event; the message it hands
  // back (queued as 4TqD4b4CdefN) keeps the submission's authentication
  // method. The amavis line in between is not a Postfix queue line.
  const std::vector<Want> want = {
      {"4TqD4b4CdefN", "sent", "example.net", "user1@example.org", "203.0.113.25",
       "250 2.0.0 Ok: queued as 77AA", "2024-05-14T10:00:02.5Z", 8900, 1200, "PLAIN"},
  };
  auto events = RunCollector("zimbra", TALVO_FIXTURES_DIR "/zimbra/zimbra.log", want.size());
  ExpectEvents(events, want, "zimbra");
}

TEST(PleskNativeFactoryTest, PanelSettings) {
  struct Case {
    std::string name;
    Settings settings;
    // When set, the row ends at the error check, so its client flag is not looked at.
    std::string error;  // "" = built
    bool client;
  };
  // The URL decides whether a panel client exists. A key alone is accepted and builds none,
  // whereas a URL without a key is an error.
  const std::vector<Case> cases = {
      {"no panel settings", {{"log_path", "/var/log/maillog"}}, "", false},
      {"url and key",
       {{"log_path", "/var/log/maillog"},
        {"plesk_api_url", "https://panel.example.com:8443"},
        {"plesk_secret_key", "k"}},
       "",
       true},
      {"key without url", {{"log_path", "/var/log/maillog"}, {"plesk_secret_key", "k"}}, "", false},
      {"url without key",
       {{"log_path", "/var/log/maillog"}, {"plesk_api_url", "https://panel.example.com:8443"}},
       "plesk_native collector: plesk_secret_key required when plesk_api_url set",
       false},
      {"no log path",
       {{"plesk_api_url", "https://panel.example.com:8443"}},
       "plesk_native collector: log_path is required",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto collector = registry::New("plesk_native", c.settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(collector.has_value());
      EXPECT_EQ(collector.error().Message(), c.error);
      continue;
    }
    // The streamed message is evaluated only on failure, so error() is never called on a result
    // that holds a collector.
    ASSERT_TRUE(collector.has_value()) << collector.error().Message();
    // A borrowed pointer: the collector above owns the object, and both end with this loop round.
    auto* native = dynamic_cast<PleskNativeCollector*>(collector->get());
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->Name(), "plesk_native");
    EXPECT_EQ(native->APIClient() != nullptr, c.client);
    if (c.client) {
      EXPECT_EQ(native->APIClient()->baseURL(), "https://panel.example.com:8443");
    }
    // Checked for every accepted row, so the 30-second limit applies with or without a panel
    // client.
    EXPECT_EQ(native->CLIExecutor().timeout(), std::chrono::seconds(30));
  }
}

// Another setting is present, so the refusal is about log_path itself, and each type puts its own
// name in the message.
TEST(PleskFactoryTest, LogPathIsRequired) {
  for (const char* type : {"plesk", "zimbra"}) {
    auto collector = registry::New(type, {{"state_dir", "/tmp"}});
    ASSERT_FALSE(collector.has_value());
    EXPECT_EQ(collector.error().Message(), std::string(type) + " collector: log_path is required");
  }
}

}  // namespace
}  // namespace talvo::logs
