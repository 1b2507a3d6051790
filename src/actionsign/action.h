// The signed instruction the control plane sends: an action to run or a
// configuration update to apply. The control plane signs it with HMAC-SHA256
// over a canonical byte string (see canonical.h); the Verifier (verifier.h)
// checks it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talvo::actionsign {

// One signed action, as received. Wire names in the comments.
//
// `Parameters` is null when the action carries no parameters ("parameters"
// absent or null) and a JSON object otherwise; null and {} are different
// values and sign differently. Its values are what a JSON decoder yields.
// Every number counts as a double-precision float whatever nlohmann stored
// it as, so 1, 1.0 and 1e0 are the same value (an integer above 2^53 is
// rounded to the nearest double, as decoding it into a double would).
struct Action {
  std::string ID;              // "id"
  std::string Type;            // "type"
  std::string TenantID;        // "tenant_id"
  std::string MSPID;           // "msp_id"
  nlohmann::json Parameters;   // "parameters": null or an object
  std::string ExpiresAt;       // "expires_at": RFC 3339 text, kept as received
  std::string Signature;       // "signature": 64 lower-case hex characters
};

}  // namespace talvo::actionsign
