// Peak RSS of the cloud pollers' page decoders on the largest and most
// hostile pages a service can send, each decoded `pages` times with every
// decoded page kept (a poll keeps the rows of all its pages until it
// delivers them); Gmail items are then sent through the poll's delivery.
//
//   talvo_bench_cloud_page_rss <shape> [pages]     (pages default 5)
//
// Shapes (10 MiB each unless said): m365_real (5000 real rows), m365_limit
// (5000 rows just under the page's value limit), m365_tiny ({} rows),
// m365_brackets ("[" only), m365_wide (one row of tiny values), gws_real
// (1000 real delivery items of 3 recipients), gws_limit (1000 items of 250
// recipients, just under the value limit), gws_tiny ({} items). Prints whether the
// page was accepted, its rows, and the peak RSS afterwards. Run one shape
// per process: the peak only grows.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/gworkspace_activity.h"
#include "cloud/m365_report.h"
#include "cloud/poll_support.h"
#include "cloud/poll_window.h"
#include "core/channel.h"
#include "core/context.h"

namespace {

constexpr size_t kPage = talvo::cloud::kMaxAPIAnswerBytes;

// `head` + as many copies of `element` (comma separated) as fit + `tail`.
std::string Filled(const std::string& head, const std::string& element, const std::string& tail) {
  std::string out = head;
  while (out.size() + element.size() + 1 + tail.size() <= kPage) {
    if (out.size() > head.size()) out.push_back(',');
    out += element;
  }
  return out + tail;
}

std::string M365Real() {
  nlohmann::json page = {{"value", nlohmann::json::array()}};
  for (int i = 0; i < 5000; ++i) {
    page["value"].push_back({{"id", fmt::format("0f1e2d3c-4b5a-6978-8a9b-{:012d}", i)},
                             {"senderAddress", "alice@contoso.example"},
                             {"recipientAddress", fmt::format("user{}@fabrikam.example", i)},
                             {"messageId", fmt::format("<m{}@contoso.example>", i)},
                             {"receivedDateTime", "2026-02-10T08:15:00Z"},
                             {"subject", "Invoice"},
                             {"size", 31234},
                             {"fromIP", "203.0.113.7"},
                             {"toIP", "198.51.100.25"},
                             {"status", "delivered"}});
  }
  return page.dump();
}

nlohmann::json Param(const std::string& name, const std::string& key, nlohmann::json value) {
  return {{"name", name}, {key, std::move(value)}};
}

std::string GWSReal() {
  nlohmann::json page = {{"items", nlohmann::json::array()}};
  for (int i = 0; i < 1000; ++i) {
    nlohmann::json destinations = nlohmann::json::array();
    for (int d = 0; d < 3; ++d) {
      destinations.push_back({{"parameter", {Param("address", "value", fmt::format("r{}@far{}.example", i, d))}}});
    }
    page["items"].push_back(
        {{"kind", "admin#reports#activity"},
         {"id", {{"time", "2026-03-02T14:05:11.123Z"}, {"uniqueQualifier", std::to_string(-1000 - i)}}},
         {"actor", {{"email", "alice@example.com"}}},
         {"events",
          {{{"name", "delivery"},
            {"parameters",
             {Param("event_info", "messageValue",
                    {{"parameter", {Param("mail_event_type", "intValue", "1"), Param("success", "boolValue", true)}}}),
              Param("message_info", "messageValue",
                    {{"parameter",
                      {Param("rfc2822_message_id", "value", fmt::format("<{}@mail.example>", i)),
                       Param("source", "messageValue", {{"parameter", {Param("address", "value", "alice@example.com")}}}),
                       Param("destination", "multiMessageValue", destinations)}}})}}}}}});
  }
  return page.dump();
}

// 5000 rows of 44 tiny values each: just under the page's value limit.
std::string M365AtLimit() {
  std::string row = R"({"id":"r","recipientAddress":"a@b.example","status":"delivered","x":[)";
  for (int i = 0; i < 36; ++i) row += i > 0 ? ",1" : "1";
  row += "]}";
  std::string body = R"({"value":[)";
  for (int i = 0; i < 5000; ++i) body += (i > 0 ? "," : "") + row;
  return body + "]}";
}

// 1000 sent items of 250 recipients each: just under the page's value limit,
// 250,000 events.
std::string GWSAtLimit() {
  nlohmann::json to = nlohmann::json::array();
  for (int i = 0; i < 250; ++i) to.push_back(fmt::format("r{}@x.example", i));
  nlohmann::json page = {{"items", nlohmann::json::array()}};
  for (int i = 0; i < 1000; ++i) {
    page["items"].push_back(
        {{"id", {{"time", "2026-03-02T14:05:11Z"}, {"uniqueQualifier", std::to_string(i)}}},
         {"events",
          {{{"name", "delivery"},
            {"parameters",
             {Param("event_info", "messageValue", {{"parameter", {Param("mail_event_type", "intValue", "1")}}}),
              Param("message_info", "messageValue", {{"parameter", {Param("destination.address", "multiValue", to)}}})}}}}}});
  }
  return page.dump();
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <shape> [pages]\n", argv[0]);
    return 2;
  }
  const std::string shape = argv[1];
  const int pages = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string body;
  bool gws = shape.starts_with("gws");
  if (shape == "m365_real") body = M365Real();
  else if (shape == "m365_tiny") body = Filled(R"({"value":[)", "{}", "]}");
  else if (shape == "m365_brackets") body = std::string(kPage, '[');
  else if (shape == "m365_wide") body = Filled(R"({"value":[{"x":[)", "1", "]}]}");
  else if (shape == "m365_limit") body = M365AtLimit();
  else if (shape == "gws_real") body = GWSReal();
  else if (shape == "gws_limit") body = GWSAtLimit();
  else if (shape == "gws_tiny") body = Filled(R"({"items":[)", "{}", "]}");
  else {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    return 2;
  }
  const long before = PeakKiB();
  std::vector<talvo::cloud::M365Page> m365;
  std::vector<talvo::cloud::GWSActivityItem> items;
  std::string outcome;
  size_t rows = 0;
  for (int i = 0; i < pages; ++i) {
    if (gws) {
      auto page = talvo::cloud::parseGWSPage(body);
      if (!page) {
        outcome = page.error().Message();
        continue;
      }
      for (auto& item : page->items) items.push_back(std::move(item));
      outcome = "accepted";
    } else {
      auto page = talvo::cloud::parseM365Page(body);
      if (!page) {
        outcome = page.error().Message();
        continue;
      }
      rows += page->rows.size();
      m365.push_back(std::move(*page));
      outcome = "accepted";
    }
  }
  if (gws && !items.empty()) {
    // Sends every event of the kept items through the poll's delivery, as
    // the collector does, into a channel drained by another thread.
    std::vector<std::pair<size_t, size_t>> where;
    for (size_t i = 0; i < items.size(); ++i) {
      size_t n = talvo::cloud::gwsItemEvents(items[i], talvo::FromUnix(0)).events.size();
      for (size_t k = 0; k < n; ++k) where.emplace_back(i, k);
    }
    std::vector<talvo::collector::RawEvent> made;
    size_t made_item = SIZE_MAX;
    auto make = [&](size_t i) {
      auto [item, k] = where[i];
      if (item != made_item) {
        made = talvo::cloud::gwsItemEvents(items[item], talvo::FromUnix(0)).events;
        made_item = item;
      }
      return made[k];
    };
    talvo::Channel<talvo::collector::RawEvent> out(1024);
    std::thread drain([&] {
      while (out.Receive(talvo::Context::Background()).ok()) {
      }
    });
    talvo::cloud::PollWindow window(talvo::FromUnix(0), {});
    talvo::cloud::Window read = *window.Next(talvo::FromUnix(2000000000), talvo::Duration::max());
    auto delivery = talvo::cloud::DeliverNewEvents(talvo::Context::Background(), out, window, read,
                                                   talvo::FromUnix(2000000000), where.size(), make, nullptr);
    out.Close();
    drain.join();
    rows = delivery.sent;
  }
  fmt::print("{}: {} bytes x {} pages: {} ({} rows/events kept); peak RSS {} MiB (before decoding {} MiB)\n", shape,
             body.size(), pages, outcome.substr(0, 80), rows, PeakKiB() / 1024, before / 1024);
  return 0;
}
