// Feeds arbitrary bytes to the Gmail activity feed decoder: it must return a
// page or an error, never crash, and every decoded item must map to events.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/gworkspace_activity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = talvo::cloud::parseGWSPage(body);
  if (!page) return 0;
  for (const auto& item : page->items) {
    auto made = talvo::cloud::gwsItemEvents(item, talvo::FromUnix(0));
    for (const auto& ev : made.events) (void)ev.Metadata.size();
  }
  return 0;
}
