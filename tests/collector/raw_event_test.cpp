#include <gtest/gtest.h>

#include "collector/raw_event.h"

namespace talvo::collector {
namespace {

using namespace std::chrono_literals;

TEST(RawEventJSON, ExactForm) {
  RawEvent ev;
  ev.Timestamp = *ParseRFC3339("2024-05-14T08:00:01.250+02:00");
  ev.SenderEmail = "a<b>&c@example.com";
  ev.MessageSize = 12;
  ev.EventID = *UUIDText::Parse("0b9f3c2e-8d1a-4c3b-9e2f-1a2b3c4d5e6f");
  EXPECT_EQ(RawEventJSON(ev),
            R"({"Timestamp":"2024-05-14T08:00:01.25+02:00","SenderEmail":"a\u003cb\u003e\u0026c@example.com",)"
            R"("RecipientDomain":"","EnvelopeFrom":"","HeloName":"","SendingIP":"","MessageSize":12,)"
            R"("SMTPResponse":"","QueueTimeMs":0,"TLSStatus":"","DKIMStatus":"","AuthMethod":"",)"
            R"("EventID":"0b9f3c2e-8d1a-4c3b-9e2f-1a2b3c4d5e6f","Metadata":null})");
  ev.Timestamp = *ParseRFC3339("2024-05-14T08:00:01Z");
  ev.Metadata = {{"queue_id", "Q"}, {"collector", "postfix"}, {"Z", "upper sorts first"}};
  std::string json = RawEventJSON(ev);
  EXPECT_NE(json.find(R"("Timestamp":"2024-05-14T08:00:01Z")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("Metadata":{"Z":"upper sorts first","collector":"postfix","queue_id":"Q"}})"),
            std::string::npos)
      << json;
}

// Lists of parts that would read alike when joined give different keys.
TEST(MakeSourceKey, PartsNeverRunTogether) {
  EXPECT_EQ(MakeSourceKey({"postfix", "ab"}), "7:postfix2:ab");
  EXPECT_NE(MakeSourceKey({"a", "bc"}), MakeSourceKey({"ab", "c"}));
  EXPECT_NE(MakeSourceKey({"a", "1:b"}), MakeSourceKey({"a", "1:", "b"}));
  EXPECT_NE(MakeSourceKey({"a", ""}), MakeSourceKey({"a"}));
}

TEST(DomainOf, LastAt) {
  EXPECT_EQ(DomainOf("a@b@example.com"), "example.com");
  EXPECT_EQ(DomainOf("local"), "");
  EXPECT_EQ(DomainOf("x@"), "");
}

}  // namespace
}  // namespace talvo::collector
