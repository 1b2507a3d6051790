/*
 * Turns a poll body into a PollResponse in two stages: the shared reader parses the first JSON
 * value, with KeepPollMember as its member filter, then the decoders here walk the resulting tree.
 * An array goes straight to DecodeActionList, any other value to DecodeObjectForm, and both forms
 * share DecodeAction for their items. The first error ends the decoding and is passed up, so a
 * partly filled response is never returned.
 */
#include "apiclient/poll_response.h"

#include <utility>

#include <fmt/format.h>

#include "apiclient/json_answer.h"

namespace talvo::apiclient {
namespace {

const char* KindName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// An "id" holding 5 gives: cannot decode number field "id" into a string.
Error TypeError(std::string_view what, std::string_view want, const nlohmann::json& got) {
  return Error(fmt::format("cannot decode {} {} into {}", KindName(got), what, want));
}

// Every number in `v`, at any depth, becomes a double. Iterative, so that a
// deep value cannot exhaust the stack.
void NumbersToDouble(nlohmann::json& v) {
  std::vector<nlohmann::json*> pending{&v};
  while (!pending.empty()) {
    nlohmann::json* cur = pending.back();
    pending.pop_back();
    // True for both integer kinds, so the unsigned one is tested next: read as int64_t, a value
    // above the signed maximum would come out wrong. Doubles hold integers exactly only up to
    // 2^53, so 9007199254740993 becomes 9007199254740992. Only scalars are overwritten, which
    // keeps the pending pointers into the containers valid.
    if (cur->is_number_integer()) {
      *cur = cur->is_number_unsigned() ? static_cast<double>(cur->get<uint64_t>())
                                       : static_cast<double>(cur->get<int64_t>());
    } else if (cur->is_structured()) {
      for (auto& item : *cur) pending.push_back(&item);
    }
  }
}

Status DecodeText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent or null key leaves `out` as the caller had it, which for a fresh action is the empty
  // string.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(TypeError(fmt::format("field \"{}\"", key), "a string", *it));
  out = it->get<std::string>();
  return {};
}

Result<SignedConfigAction> DecodeAction(const nlohmann::json& v) {
  SignedConfigAction action;
  // A null item is not dropped: the list [null] decodes to one action with empty fields.
  if (v.is_null()) return action;
  if (!v.is_object()) return std::unexpected(TypeError("value", "an action object", v));
  for (auto [key, field] : {std::pair{"id", &action.ID}, std::pair{"type", &action.Type},
                            std::pair{"tenant_id", &action.TenantID},
                            std::pair{"msp_id", &action.MSPID},
                            std::pair{"expires_at", &action.ExpiresAt},
                            std::pair{"signature", &action.Signature}}) {
    if (auto st = DecodeText(v, key, *field); !st) return std::unexpected(st.error());
  }
  if (auto it = v.find("parameters"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) {
      return std::unexpected(TypeError("field \"parameters\"", "an object", *it));
    }
    action.Parameters = *it;
    NumbersToDouble(action.Parameters);
  }
  return action;
}

Result<std::vector<SignedConfigAction>> DecodeActionList(const nlohmann::json& v) {
  std::vector<SignedConfigAction> actions;
  if (v.is_null()) return actions;
  if (!v.is_array()) return std::unexpected(TypeError("value", "a list of actions", v));
  actions.reserve(v.size());
  for (const auto& item : v) {
    auto action = DecodeAction(item);
    // One bad item fails the whole list, including the actions already decoded before it.
    if (!action) return std::unexpected(action.error());
    actions.push_back(std::move(*action));
  }
  return actions;
}

Result<PollResponse> DecodeObjectForm(const nlohmann::json& v) {
  PollResponse response;
  if (v.is_null()) return response;
  if (!v.is_object()) return std::unexpected(TypeError("value", "a poll response object", v));
  // No null test is needed here, because DecodeActionList turns null into an empty list.
  if (auto it = v.find("actions"); it != v.end()) {
    auto actions = DecodeActionList(*it);
    if (!actions) return std::unexpected(actions.error());
    response.actions = std::move(*actions);
  }
  // Null must be caught before DecodeAction, which would return an empty action and so make the
  // update look present.
  if (auto it = v.find("config_update"); it != v.end() && !it->is_null()) {
    auto update = DecodeAction(*it);
    if (!update) return std::unexpected(update.error());
    response.config_update = std::move(*update);
  }
  return response;
}

// Keep this list in step with the keys DecodeAction reads: a key missing here is filtered out
// before the decoder can see it.
bool IsActionField(std::string_view key) {
  return key == "id" || key == "type" || key == "tenant_id" || key == "msp_id" ||
         key == "parameters" || key == "expires_at" || key == "signature";
}

// The members the decoder reads: "actions" and "config_update" at the top,
// the fields of each action, and everything inside parameters.
bool KeepPollMember(std::span<const std::string> path, std::string_view key) {
  if (path.empty()) return key == "actions" || key == "config_update";
  // An empty path element stands for an array item. So {""} is an action of the bare array,
  // {"config_update"} the update, and {"actions", ""} an action of the object form.
  bool action_level = (path.size() == 1 && (path[0].empty() || path[0] == "config_update")) ||
                      (path.size() == 2 && path[0] == "actions" && path[1].empty());
  if (action_level) return IsActionField(key);
  return true;
}

}  // namespace

Result<PollResponse> DecodePollResponse(std::string_view body) {
  // The shared reader refuses deep nesting before parsing: copying and
  // encoding a JSON value recurse once per level, so an unbounded depth from
  // the network could exhaust the stack. Real parameters are a few levels deep.
  auto parsed = ParseFirstValue(body, KeepPollMember);
  if (!parsed) return Wrapped("decode poll response", parsed.error());
  nlohmann::json& value = *parsed;
  // The bare array has no place for an update, so config_update stays unset on this branch.
  if (value.is_array()) {
    auto actions = DecodeActionList(value);
    if (!actions) return Wrapped("parse legacy poll response", actions.error());
    PollResponse response;
    response.actions = std::move(*actions);
    return response;
  }
  auto response = DecodeObjectForm(value);
  if (!response) return Wrapped("parse poll response", response.error());
  return response;
}

actionsign::Action ToActionsignAction(const SignedConfigAction& action) {
  // Designated initialisers must follow the order in which actionsign::Action declares its
  // members.
  return actionsign::Action{.ID = action.ID,
                            .Type = action.Type,
                            .TenantID = action.TenantID,
                            .MSPID = action.MSPID,
                            .Parameters = action.Parameters,
                            .ExpiresAt = action.ExpiresAt,
                            .Signature = action.Signature};
}

}  // namespace talvo::apiclient
