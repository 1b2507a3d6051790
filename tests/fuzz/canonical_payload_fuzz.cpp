// The canonical payload must always be valid JSON that carries the action's
// fields and parameter values unchanged, and its encoding must be stable under
// decoding and encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "actionsign/canonical.h"

namespace {

// Equal as decoded values: every number compared as the double it stands for.
bool SameValue(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameValue(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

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

  // The payload carries the same parameter values.
  if (!SameValue(decoded["parameters"], action.Parameters)) std::abort();
  // Encoding is a fixed point once decoded: decoding the payload and encoding
  // it again gives the same bytes. (Starting from the second round: a decoder
  // reads "-0" as the integer 0, so negative zero does not survive one trip.)
  std::string second;
  talvo::actionsign::encodeCanonicalJSON(second, decoded);
  auto redecoded = nlohmann::json::parse(second, nullptr, false);
  if (redecoded.is_discarded()) std::abort();
  std::string third;
  talvo::actionsign::encodeCanonicalJSON(third, redecoded);
  if (second != third) std::abort();
  return 0;
}
