/*
 * Checks how comma-separated delivery records become events, beginning with the quoting rules of a
 * single record and ending with a collector built by the registry. The parser tests pass one line
 * at a time to parseLine, which gives an event or nothing; a rejected line carries no error to
 * inspect. Where a time is compared, the fallback is a fixed value handed in by the test, so
 * results do not depend on the real clock.
 */
#include "logs/powermta.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "logs/csv_reader.h"
#include "registry/registry.h"

namespace talvo::logs {
namespace {

// This is 2023-11-14T22:13:20Z, earlier than the 2024 times in the records, so a fallback cannot
// be mistaken for a parsed time.
const Time kFallback = FromUnix(1'700'000'000);

// Spaces and a trailing carriage return are kept as data, and an empty line is one empty field,
// not zero fields. Inside quotes a doubled quote stands for one, so four quotes in a row read as a
// single quote character.
TEST(CSVReaderTest, ReadsRecords) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"a,b,c", {"a", "b", "c"}},
      {"", {""}},
      {",", {"", ""}},
      {"a,,", {"a", "", ""}},
      {" a , b ", {" a ", " b "}},
      {R"("x,y",z)", {"x,y", "z"}},
      {R"("say ""hi""",2)", {"say \"hi\"", "2"}},
      {R"("")", {""}},
      {R"(a,"")", {"a", ""}},
      {R"("""")", {"\""}},
      {"a\r", {"a\r"}},
  };
  // Shared by all cases on purpose: the empty line follows a three-field record and must leave
  // exactly one field, so old contents may not survive a call.
  std::vector<std::string> fields;
  for (const Case& c : cases) {
    ASSERT_TRUE(ReadCSVRecord(c.line, fields).has_value()) << c.line;
    EXPECT_EQ(fields, c.fields) << c.line;
  }
}

TEST(CSVReaderTest, RejectsMalformedRecords) {
  const std::vector<std::string> lines = {
      R"(a"b,c)",       // quote inside an unquoted field
      R"( "a",b)",      // a space before the opening quote makes it unquoted
      R"("a"b,c)",      // text after the closing quote
      R"("a" ,c)",      // even a space
      R"("unterminated)",
      R"(a,"unterminated,b)",
      R"(a,b")",
  };
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    auto st = ReadCSVRecord(line, fields);
    ASSERT_FALSE(st.has_value()) << line;
    // Only the start of the message is fixed; the column number that follows is left open.
    EXPECT_TRUE(st.error().Message().starts_with("parse csv record: column ")) << st.error().Message();
  }
}

// Counting from 0, the type is field 0, the time 1, the vmta 4, the sender 5, the recipient 6, the
// status 8 and the response 9. The fields holding x are not copied into the metadata, which the
// comparison of the whole map would reveal.
TEST(PowerMTAParserTest, RecordFields) {
  powerMTAParser parser([] { return kFallback; });
  auto ev = parser.parseLine("d,2024-03-05 10:00:00,x,x,vmta1,s@example.com,r@example.net,x,2.0.0,smtp;250 ok");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->SenderEmail, "s@example.com");
  EXPECT_EQ(ev->EnvelopeFrom, "s@example.com");
  EXPECT_EQ(ev->RecipientDomain, "example.net");
  EXPECT_EQ(ev->SMTPResponse, "smtp;250 ok");
  EXPECT_EQ(FormatRFC3339Nano(ev->Timestamp), "2024-03-05T10:00:00Z");
  EXPECT_TRUE(ev->EventID.empty());
  const MetadataMap want = {{"collector", "powermta"},
                            {"delivery_status", "sent"},
                            {"dsn_status", "2.0.0"},
                            {"vmta", "vmta1"}};
  EXPECT_EQ(ev->Metadata, want);
  EXPECT_EQ(ev->HeloName, "");
  EXPECT_EQ(ev->SendingIP, "");
  EXPECT_EQ(ev->MessageSize, 0);
  EXPECT_EQ(ev->QueueTimeMs, 0);
}

// A record needs ten fields; further ones are ignored. A response that is empty or only spaces is
// replaced by the trimmed status field, so " 2.0.0 " followed by blanks gives "2.0.0". The type is
// matched exactly after trimming: "D" and "dd" give no event.
TEST(PowerMTAParserTest, TypesStatusesAndResponses) {
  struct Case {
    std::string line;
    std::string status;  // "" = no event
    std::string response;
  };
  const std::vector<Case> cases = {
      {"b,2024-03-05 10:00:00,,,v,s@x,r@y,,5.1.1,smtp;550 no", "bounced", "smtp;550 no"},
      {"t,2024-03-05 10:00:00,,,v,s@x,r@y,,4.7.1,smtp;451 later", "deferred", "smtp;451 later"},
      {" d ,2024-03-05 10:00:00,,,v,s@x,r@y,, 2.0.0 ,  ", "sent", "2.0.0"},
      {"d,2024-03-05 10:00:00,,,v,s@x,r@y,,2.0.0,,extra,fields", "sent", "2.0.0"},
      {R"(b,2024-03-05 10:00:00,,,v,s@x,r@y,,5.0.0,"smtp;550 a, b, c")", "bounced", "smtp;550 a, b, c"},
      {"r,2024-03-05 10:00:00,,,v,s@x,r@y,,2.0.0,ok", "", ""},
      {"D,2024-03-05 10:00:00,,,v,s@x,r@y,,2.0.0,ok", "", ""},
      {"dd,2024-03-05 10:00:00,,,v,s@x,r@y,,2.0.0,ok", "", ""},
      {"d,2024-03-05 10:00:00,,,v,s@x,r@y,,2.0.0", "", ""},  // nine fields
      {"type,timeLogged,a,b,c,d,e,f,g,h", "", ""},
      {"  type,timeLogged,a,b,c,d,e,f,g,h", "", ""},
      {"# d,2024-03-05 10:00:00,,,v,s@x,r@y,,2.0.0,ok", "", ""},
      {"   #comment", "", ""},
      {"", ""},
      {"   ", ""},
      {R"(d,2024-03-05 10:00:00,,,v,"s@x,r@y,,2.0.0,ok)", "", ""},  // unterminated quote
      {R"(d,2024-03-05 10:00:00,,,v,s"@x,r@y,,2.0.0,ok)", "", ""},  // bare quote
  };
  powerMTAParser parser;
  for (const Case& c : cases) {
    auto ev = parser.parseLine(c.line);
    if (c.status.empty()) {
      EXPECT_FALSE(ev.has_value()) << c.line;
      // There is no event to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(ev.has_value()) << c.line;
    EXPECT_EQ(ev->Metadata.FindText("delivery_status"), c.status) << c.line;
    EXPECT_EQ(ev->SMTPResponse, c.response) << c.line;
  }
}

// Extra spaces around and between date and time are accepted. An offset, a fraction, the T form or
// a missing time gives the fallback, and so does February 30, which is not rolled over into March.
TEST(PowerMTATimestampTest, OnlyThePlainFormReads) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-05 10:00:00", "2024-03-05T10:00:00Z"},
      {"  2024-03-05  10:00:00 ", "2024-03-05T10:00:00Z"},
      {"2024-03-05 10:00:00+01:00", ""},
      {"2024-03-05 10:00:00.5", ""},
      {"2024-03-05T10:00:00Z", ""},
      {"2024-03-05", ""},
      {"2024-02-30 10:00:00", ""},
      {"", ""},
  };
  for (const auto& [field, want] : cases) {
    // An empty expectation stands for the fallback time.
    EXPECT_EQ(FormatRFC3339Nano(parsePowerMTATimestamp(field, kFallback)),
              want.empty() ? FormatRFC3339Nano(kFallback) : want)
        << field;
  }
}

TEST(PowerMTAParserTest, FixtureFile) {
  std::ifstream in(TALVO_FIXTURES_DIR "/powermta/acct.csv");
  ASSERT_TRUE(in.good());
  powerMTAParser parser([] { return kFallback; });
  std::vector<RawEvent> events;
  for (std::string line; std::getline(in, line);) {
    // Lines without an event are dropped here, so the indexes below count events and not lines of
    // the file.
    if (auto ev = parser.parseLine(line)) events.push_back(std::move(*ev));
  }
  struct Want {
    std::string status, domain, vmta, dsn, response, time;
  };
  // In file order. The second row's response equals its status text, the same replacement as for
  // an empty response field; the third holds a comma, which must not split it.
  const std::vector<Want> want = {
      {"sent", "example.net", "vmta-pool1", "2.0.0 (success)", "smtp;250 2.0.0 OK 1709632800",
       "2024-03-05T10:00:00Z"},
      {"sent", "example.org", "vmta-pool1", "2.0.0 (success)", "2.0.0 (success)",
       "2024-03-05T10:00:01Z"},
      {"bounced", "example.com", "vmta-pool2", "5.1.1 (bad destination mailbox address)",
       "smtp;550 5.1.1 <nobody@example.com>: Recipient address rejected: User unknown, see "
       "https://example.com/help",
       "2024-03-05T10:00:02Z"},
      {"deferred", "example.net", "vmta-pool1", "4.7.1 (delivery not authorized)",
       "smtp;451 4.7.1 \"Greylisted\", try later", "2024-03-05T10:00:03Z"},
      // Leading spaces before the type are trimmed with the line.
      {"sent", "example.net", "vmta-pool1", "2.0.0 (success)", "smtp;250 ok", "2024-03-05T10:00:06Z"},
  };
  // Must stop the test on a mismatch, because the loop indexes events by the length of want.
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Metadata.FindText("delivery_status"), want[i].status);
    EXPECT_EQ(events[i].RecipientDomain, want[i].domain);
    EXPECT_EQ(events[i].Metadata.FindText("vmta"), want[i].vmta);
    EXPECT_EQ(events[i].Metadata.FindText("dsn_status"), want[i].dsn);
    EXPECT_EQ(events[i].SMTPResponse, want[i].response);
    EXPECT_EQ(FormatRFC3339Nano(events[i].Timestamp), want[i].time);
  }
}

TEST(PowerMTAParserTest, HugeLinesFinish) {
  powerMTAParser parser;
  std::string commas(1u << 20, ',');
  // The quotes balance: one opens, 524,287 doubled pairs follow and one closes. The record is thus
  // well formed but has two fields, too few for an event.
  std::string quotes = "d," + std::string(1u << 20, '"');
  std::string record = "d,2024-03-05 10:00:00,,,v,s@x,r@y,,2.0.0,\"" + std::string(1u << 20, 'x') + "\"";
  // A million empty fields: a readable delivered record with nothing in it.
  EXPECT_TRUE(parser.parseLine("d" + commas).has_value());
  EXPECT_FALSE(parser.parseLine(quotes).has_value());
  auto ev = parser.parseLine(record);
  ASSERT_TRUE(ev.has_value());
  // The size counts the x characters only; the enclosing quotes are not part of the field.
  EXPECT_EQ(ev->SMTPResponse.size(), 1u << 20);
}

// The missing setting is reported when the collector is built, before anything is started.
TEST(PowerMTAFactoryTest, LogPathIsRequired) {
  auto collector = registry::New("powermta", {});
  ASSERT_FALSE(collector.has_value());
  EXPECT_EQ(collector.error().Message(), "powermta collector: log_path is required");
}

}  // namespace
}  // namespace talvo::logs
