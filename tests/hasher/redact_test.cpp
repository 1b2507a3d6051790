/*
 * Runs the address redaction over sample texts, JSON trees and metadata and compares the result
 * with hand-written expectations. Text goes through RedactAddresses, which hands each address it
 * finds to a callback that appends the replacement; Mark is that callback in nearly every test, so
 * a wrong boundary shows up as a misplaced brace. The FindAddresses tests look at the raw match
 * offsets below that layer. The JSON and metadata tests then check that values change in place,
 * and that field names and values under message identifier names stay as they were.
 */
#include "hasher/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hasher/address_finder.h"

namespace talvo::hasher {
namespace {

// Marks each address with braces so that the expected texts show exactly
// what was found.
void Mark(std::string_view address, std::string& out) {
  out += '{';
  out.append(address);
  out += '}';
}

// RedactAddresses returns false and writes nothing when it finds no address, so the input itself
// stands in for the result. That lets rows whose text must stay unchanged use the same comparison
// as the others.
std::string Redacted(std::string_view text) {
  std::string out;
  if (!RedactAddresses(text, Mark, out)) return std::string(text);
  return out;
}

struct Case {
  const char* name;
  std::string in;
  // Equal to `in` for texts where nothing may be replaced. Other delimiters than angle brackets,
  // such as parentheses, quotes and guillemets, stay in the text outside the braces.
  std::string want;
};

// Response texts as mail systems write them; `want` is the same text with
// each address marked. Message identifiers and domains stay.
const Case kResponses[] = {
    {"postfix rejection", "550 5.1.1 <dave@example.org>: Recipient address rejected: User unknown in virtual mailbox table",
     "550 5.1.1 {dave@example.org}: Recipient address rejected: User unknown in virtual mailbox table"},
    {"postfix greylisting keeps the domain in the URL",
     "450 4.2.0 <dave@example.org>: Recipient address rejected: Greylisted, see "
     "http://postgrey.schweikert.ch/help/example.org.html",
     "450 4.2.0 {dave@example.org}: Recipient address rejected: Greylisted, see "
     "http://postgrey.schweikert.ch/help/example.org.html"},
    {"postfix queue id", "250 2.0.0 Ok: queued as 4F2A1C0D3E", "250 2.0.0 Ok: queued as 4F2A1C0D3E"},
    {"exchange echoes the message id", "250 2.0.0 <725F0@example.net> Queued mail for delivery",
     "250 2.0.0 <725F0@example.net> Queued mail for delivery"},
    {"exchange online message id",
     "250 2.6.0 <CAF0x1Abc2+dE=3@mail.gmail.com> [InternalId=12345678, "
     "Hostname=AM0PR01MB1234.eurprd01.prod.exchangelabs.com] Queued mail for delivery",
     "250 2.6.0 <CAF0x1Abc2+dE=3@mail.gmail.com> [InternalId=12345678, "
     "Hostname=AM0PR01MB1234.eurprd01.prod.exchangelabs.com] Queued mail for delivery"},
    {"office 365 bare address",
     "550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient dave@contoso.com not found by SMTP address lookup",
     "550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient {dave@contoso.com} not found by SMTP address lookup"},
    {"yahoo address in parentheses",
     "554 delivery error: dd This user doesn't have a yahoo.com account (dave.smith@yahoo.com) [0] - "
     "mta1234.mail.bf1.yahoo.com",
     "554 delivery error: dd This user doesn't have a yahoo.com account ({dave.smith@yahoo.com}) [0] - "
     "mta1234.mail.bf1.yahoo.com"},
    {"gmail has no address",
     "550-5.1.1 The email account that you tried to reach does not exist. Learn more at "
     "https://support.google.com/mail/?p=NoSuchUser a1si123 - gsmtp",
     "550-5.1.1 The email account that you tried to reach does not exist. Learn more at "
     "https://support.google.com/mail/?p=NoSuchUser a1si123 - gsmtp"},
    {"sendmail echoes a recipient on success", "250 2.1.5 <dave2@example.org>... Recipient ok",
     "250 2.1.5 {dave2@example.org}... Recipient ok"},
    {"sendmail unknown user", "550 5.1.1 <dave@example.org>... User unknown",
     "550 5.1.1 {dave@example.org}... User unknown"},
    {"exim sender verification, several lines",
     "550-Verification failed for <sender@example.com>\n550-Sent: RCPT TO:<sender@example.com>\n"
     "550-Response: 550 5.1.1 <sender@example.com>: Recipient address rejected\n550 Sender verify failed",
     "550-Verification failed for {sender@example.com}\n550-Sent: RCPT TO:{sender@example.com}\n"
     "550-Response: 550 5.1.1 {sender@example.com}: Recipient address rejected\n550 Sender verify failed"},
    {"mailbox full with digits, not a positive reply", "452 4.2.2 <dave2024@example.org>: Mailbox full",
     "452 4.2.2 {dave2024@example.org}: Mailbox full"},
    {"positive reply echoing an address without digits", "250 2.0.0 <dave@example.org> accepted",
     "250 2.0.0 {dave@example.org} accepted"},
    {"powermta diagnostic", "smtp;550 5.1.1 <dave@example.org>... User unknown",
     "smtp;550 5.1.1 {dave@example.org}... User unknown"},
    {"powermta accepted with message id", "smtp;250 2.0.0 <1234.5678@mx.example.org> Queued",
     "smtp;250 2.0.0 <1234.5678@mx.example.org> Queued"},
    {"labelled message id in a rejection", "554 5.7.1 Message-ID: <20240101123456.ABC@mail.example.com> rejected",
     "554 5.7.1 Message-ID: <20240101123456.ABC@mail.example.com> rejected"},
    {"msgid label", "250 ok msgid=abc@host.example.org", "250 ok msgid=abc@host.example.org"},
    {"quoted local part", R"(550 5.1.1 <"john doe"@example.org>: Recipient address rejected)",
     R"(550 5.1.1 {"john doe"@example.org}: Recipient address rejected)"},
    {"quoted local part with an escaped quote", R"(550 <"a\"b"@example.org> unknown)",
     R"(550 {"a\"b"@example.org} unknown)"},
    {"display name stays", R"("Dave Smith" <dave@example.org> rejected)", R"("Dave Smith" {dave@example.org} rejected)"},
    {"internationalised domain", "550 5.1.1 <josé@exämple.org>: Recipient address rejected",
     "550 5.1.1 {josé@exämple.org}: Recipient address rejected"},
    {"internationalised local part and domain", "550 5.1.1 用户@例子.广告: no such user",
     "550 5.1.1 {用户@例子.广告}: no such user"},
    {"punycode domain", "550 <dave@xn--exmple-cua.org> unknown", "550 {dave@xn--exmple-cua.org} unknown"},
    {"guillemets", "550 «dave@example.org» unknown", "550 «{dave@example.org}» unknown"},
    {"curly quotes", "550 “dave@example.org” unknown", "550 “{dave@example.org}” unknown"},
    {"sentence end", "User unknown: dave@example.org.", "User unknown: {dave@example.org}."},
    {"list glued to punctuation", "to:dave@example.org,bob@example.net;", "to:{dave@example.org},{bob@example.net};"},
    {"single quotes", "user 'dave@example.org' does not exist", "user '{dave@example.org}' does not exist"},
    {"adjacent bracketed addresses", "<a@b.example><c@d.example>", "{a@b.example}{c@d.example}"},
    {"tagged and SRS local part", "550 <prvs=1234abcd=dave+tag@example.org>: rejected",
     "550 {prvs=1234abcd=dave+tag@example.org}: rejected"},
    {"address literal", "550 <postmaster@[192.0.2.1]> refused", "550 {postmaster@[192.0.2.1]} refused"},
    {"single-label domain", "550 5.1.1 <root@localhost>: unknown", "550 5.1.1 {root@localhost}: unknown"},
    {"mailto", "see mailto:abuse@example.org", "see mailto:{abuse@example.org}"},
    {"legacy 8-bit local part", "550 <jos\xe9@example.org> unknown", "550 {jos\xe9@example.org} unknown"},
    {"at sign between spaces", "rate limit 100 @ 1h", "rate limit 100 @ 1h"},
    {"no local part", "@example.org rejects you", "@example.org rejects you"},
    {"no domain", "contact user@ later", "contact user@ later"},
    {"domain starts with a dot", "bad a@.example.org", "bad a@.example.org"},
    {"url path handle", "see https://social.example/@dave", "see https://social.example/@dave"},
    {"url user info", "ftp://anonymous@ftp.example.org/pub", "ftp://anonymous@ftp.example.org/pub"},
};

TEST(RedactAddresses, ResponseTexts) {
  // EXPECT lets the loop go on after a mismatch, so one run names each failing row.
  for (const Case& c : kResponses) EXPECT_EQ(Redacted(c.in), c.want) << c.name;
}

TEST(RedactAddresses, TextWithoutAddressIsLeftAlone) {
  // Starts out non-empty so that both a cleared and an appended-to output would be noticed.
  std::string out = "untouched";
  EXPECT_FALSE(RedactAddresses("250 2.0.0 Ok", Mark, out));
  // Unlike the line before, this text has an "@", so the search has a candidate to turn down; the
  // output must stay untouched then too.
  EXPECT_FALSE(RedactAddresses("250 2.0.0 <725F0@example.net> Queued mail for delivery", Mark, out));
  EXPECT_EQ(out, "untouched");
}

// The matches of many addresses in a row do not overlap and each covers one
// whole address: the bound that keeps a left scan out of the previous match.
TEST(FindAddresses, ConsecutiveMatchesDoNotOverlap) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "u" + std::to_string(i) + "@d" + std::to_string(i) + ".example,";
  std::vector<AddressMatch> found;
  FindAddresses(text, found);
  // The loop below derives the expected text from the index, so a missing or extra match has to
  // stop the test here.
  ASSERT_EQ(found.size(), 50u);
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(text.substr(found[i].address_begin, found[i].address_end - found[i].address_begin),
              "u" + std::to_string(i) + "@d" + std::to_string(i) + ".example");
  }
}

// Quoted local parts are bounded in length; an overlong one is not an
// address, and the search still ends.
TEST(FindAddresses, OverlongQuotedLocalPartIsNotAnAddress) {
  // The run of x alone is as long as the constant, and the two quotes make the local part two
  // bytes longer, so the input sits right at the limit and not far beyond it.
  std::string text = "<\"" + std::string(kMaxQuotedLocalPart, 'x') + "\"@example.org>";
  std::vector<AddressMatch> found;
  FindAddresses(text, found);
  // Empty also means that no shorter tail of the quoted part was taken as a local part instead.
  EXPECT_TRUE(found.empty());
}

TEST(RedactJSONStrings, NestedValuesAreRedactedAndNamesKept) {
  // Covers an array, an object inside it, a number and a member name that itself looks like an
  // address.
  auto v = nlohmann::json::parse(
      R"({"to":["dave@example.org",{"cc":"bob@example.net"}],"n":5,"x@y.example":"plain"})");
  EXPECT_TRUE(RedactJSONStrings(v, Mark));
  // nlohmann::json keeps object members sorted by name, hence "n" before "to" although the input
  // has them the other way round.
  EXPECT_EQ(v.dump(), R"({"n":5,"to":["{dave@example.org}",{"cc":"{bob@example.net}"}],"x@y.example":"plain"})");
}

// A pseudonym holds no "@": a second pass finds nothing to do.
TEST(RedactJSONStrings, SecondPassChangesNothing) {
  // Ignores the address and appends a fixed token that brings its own angle brackets. The expected
  // text below has one pair of them, because the pair around the address is replaced along with
  // it.
  auto token = [](std::string_view, std::string& out) { out += "<addr:0123456789abcdef>"; };
  auto v = nlohmann::json::parse(R"({"to":["<dave@example.org>: unknown"]})");
  EXPECT_TRUE(RedactJSONStrings(v, token));
  EXPECT_EQ(v.dump(), R"({"to":["<addr:0123456789abcdef>: unknown"]})");
  // The return value reports whether anything changed, which is how a repeated pass can be told
  // from the first.
  EXPECT_FALSE(RedactJSONStrings(v, token));
}

TEST(IsMessageIdKey, NamesOfMessageIdentifiers) {
  // Case and the separators "-" and "_" vary between these names, and short forms count as well.
  for (const char* key : {"message_id", "Message-ID", "messageId", "internet_message_id", "smtp-id", "msgid", "mid"}) {
    EXPECT_TRUE(IsMessageIdKey(key)) << key;
  }
  // "message" and "id" are the halves of an accepted name and "middle" starts with "mid", so
  // neither a part of a name nor a prefix match is enough.
  for (const char* key : {"to", "from", "account", "message", "id", "middle"}) EXPECT_FALSE(IsMessageIdKey(key)) << key;
}

TEST(RedactMetadata, OnlyValuesThatHoldAnAddressChange) {
  using collector::MetadataValue;
  // Mixes plain text, a number, an identifier under a top-level name and a nested object that
  // holds an identifier next to a real recipient.
  PayloadMetadata m{{"collector", "plesk"},
                    {"account", "dave@example.org"},
                    {"size", MetadataValue(nlohmann::json(12))},
                    {"message_id", "20130503182626.18666.16540@example.com"},
                    {"event", MetadataValue(nlohmann::json{{"smtp-id", "<14c5d75ce93.dfd.64b469@ismtpd-555>"},
                                                           {"to", "bob@example.net"}})}};
  EXPECT_TRUE(MetadataMayHoldAddress(m));
  EXPECT_TRUE(RedactMetadata(m, Mark));
  EXPECT_EQ(m.FindText("account"), "{dave@example.org}");
  EXPECT_EQ(m.FindText("collector"), "plesk");
  // The number must come back as the JSON number 12, not as text.
  EXPECT_EQ(m.Find("size")->ToJSON(), 12);
  EXPECT_EQ(m.FindText("message_id"), "20130503182626.18666.16540@example.com");
  // Name rules apply inside nested objects too: "smtp-id" keeps its value while its neighbour "to"
  // is redacted.
  EXPECT_EQ(m.Find("event")->ToJSON()["smtp-id"], "<14c5d75ce93.dfd.64b469@ismtpd-555>");
  EXPECT_EQ(m.Find("event")->ToJSON()["to"], "{bob@example.net}");
  EXPECT_FALSE(MetadataMayHoldAddress(PayloadMetadata{{"collector", "postfix"}}));
}

}  // namespace
}  // namespace talvo::hasher
