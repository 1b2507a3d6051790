// Feeds arbitrary bytes to the message trace page decoder: it must return a
// page or an error, never crash, and every decoded row must normalise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/m365_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = talvo::cloud::parseM365Page(body);
  if (!page) return 0;
  for (const auto& row : page->rows) {
    auto ev = talvo::cloud::normalizeM365Row(row, talvo::FromUnix(0));
    (void)talvo::cloud::m365HoldKey(row);
    (void)talvo::cloud::isNonFinalM365Status(row.Status);
    (void)ev.SMTPResponse.size();
  }
  (void)talvo::cloud::urlEncodeFilter(body);
  return 0;
}
