/*
 * Turns the JSON wire form into an Action. ParseAction decodes the text and hands the value to
 * ActionFromJSON, which checks the types and copies the members; problems come back as an Error,
 * not as an exception from the decoder. Members it does not know are ignored.
 */
#include "actionsign/action_json.h"

#include <string>

namespace talvo::actionsign {

namespace {

// Returns the error, so an empty result means success. For an absent or null member `out` keeps
// its value, which is the empty string for a fresh Action.
std::optional<Error> ReadString(const nlohmann::json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return Error(std::string("action field \"") + name + "\" must be a string, got " +
                 it->type_name());
  }
  out = it->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::expected<Action, Error> ActionFromJSON(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(Error(std::string("action must be a JSON object, got ") +
                                 value.type_name()));
  }
  Action action;
  // Pairs each wire name with its field in the local `action`. The order decides which error is
  // reported when several members have the wrong type.
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &action.ID},          {"type", &action.Type},
      {"tenant_id", &action.TenantID}, {"msp_id", &action.MSPID},
      {"expires_at", &action.ExpiresAt}, {"signature", &action.Signature},
  };
  for (const auto& [name, field] : fields) {
    if (auto err = ReadString(value, name, *field)) return std::unexpected(*err);
  }
  // An empty object is stored as {} and not turned into null, because the two give different
  // signed bytes.
  if (auto it = value.find("parameters"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) {
      return std::unexpected(Error(std::string("action field \"parameters\" must be an object, got ") +
                                   it->type_name()));
    }
    action.Parameters = *it;
  }
  return action;
}

std::expected<Action, Error> ParseAction(std::string_view text) {
  nlohmann::json value;
  try {
    // Throws on malformed or empty text and on extra text after the value.
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(std::string("decode action: ") + e.what()));
  }
  return ActionFromJSON(value);
}

}  // namespace talvo::actionsign
