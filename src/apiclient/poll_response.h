// The records of a poll answer from the control plane and their decoder.
//
// Two forms are on the wire. The current one is an object:
//   {"actions":[<action>...], "config_update":<action>|null}
// (both keys optional). The earlier form is a bare array of actions. Each
// action is an object with the seven keys "id", "type", "tenant_id",
// "msp_id", "parameters", "expires_at" and "signature"; unknown keys are
// ignored everywhere and a JSON null stands for an absent value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "actionsign/action.h"
#include "core/error.h"

namespace talvo::apiclient {

// One action or configuration update as the control plane sends it.
struct SignedConfigAction {
  std::string ID;           // "id"
  std::string Type;         // "type"
  std::string TenantID;     // "tenant_id"
  std::string MSPID;        // "msp_id"
  // "parameters": null when absent, otherwise an object. Every number in it
  // (at any depth) is held as a double, as the signature check expects.
  nlohmann::json Parameters;
  std::string ExpiresAt;    // "expires_at", the received text
  std::string Signature;    // "signature"

  friend bool operator==(const SignedConfigAction&, const SignedConfigAction&) = default;
};

struct PollResponse {
  std::vector<SignedConfigAction> actions;          // "actions"
  std::optional<SignedConfigAction> config_update;  // "config_update"
};

// Decodes a poll answer body. Only the first JSON value of `body` is read;
// whatever follows it is ignored. Errors:
//   "decode poll response: <reason>"        no JSON value (an empty body too)
//   "parse legacy poll response: <reason>"  an array whose items are not actions
//   "parse poll response: <reason>"         any other value that is not a poll
//                                           response object (null is an empty one)
Result<PollResponse> DecodePollResponse(std::string_view body);

// Copies the seven fields one to one; nothing is checked or converted.
actionsign::Action ToActionsignAction(const SignedConfigAction& action);

}  // namespace talvo::apiclient
