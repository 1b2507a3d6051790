// Feeds arbitrary bytes to the poll answer decoder: it must return a value or
// an error, never crash, and a decoded answer must convert to actions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apiclient/poll_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto resp = talvo::apiclient::DecodePollResponse(body);
  if (resp) {
    for (const auto& action : resp->actions) (void)talvo::apiclient::ToActionsignAction(action);
    if (resp->config_update) (void)talvo::apiclient::ToActionsignAction(*resp->config_update);
  } else {
    (void)resp.error().Message().size();
  }
  return 0;
}
