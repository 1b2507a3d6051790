// The canonical payload must always be valid JSON that carries the action's
// fields unchanged, and encoding is a fixed point: decoding the payload and
// encoding its parameters again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "actionsign/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  talvo::actionsign::Action action;
  action.ID = std::string(input.substr(0, 16));  // raw bytes, possibly invalid UTF-8
  action.ExpiresAt = "2030-01-01T00:00:00Z";
  auto params = nlohmann::json::parse(input, nullptr, false);
  if (!params.is_discarded()) action.Parameters = params;

  std::string payload = talvo::actionsign::buildCanonicalPayload(action);
  auto decoded = nlohmann::json::parse(payload, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object() || decoded.size() != 6) std::abort();

  // Valid UTF-8 without replacement survives the round trip unchanged.
  bool id_valid = nlohmann::json::parse("\"" + action.ID + "\"", nullptr, false).is_string() &&
                  action.ID.find_first_of("\"\\") == std::string::npos;
  bool has_control = false;
  for (unsigned char c : action.ID) has_control |= c < 0x20;
  if (id_valid && !has_control && decoded["action_id"] != action.ID) std::abort();

  std::string again;
  talvo::actionsign::encodeCanonicalJSON(again, decoded["parameters"]);
  std::string first;
  talvo::actionsign::encodeCanonicalJSON(first, action.Parameters);
  if (again != first) std::abort();
  return 0;
}
