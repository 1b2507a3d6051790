// Reading an Action from its JSON wire form:
//   {"id":"..","type":"..","tenant_id":"..","msp_id":"..","parameters":{..},
//    "expires_at":"..","signature":".."}
// Absent members leave their field empty ("parameters" absent or null leaves
// it null). A member of the wrong JSON type is an error.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "actionsign/action.h"
#include "actionsign/error.h"

namespace talvo::actionsign {

std::expected<Action, Error> ActionFromJSON(const nlohmann::json& value);
std::expected<Action, Error> ParseAction(std::string_view text);

}  // namespace talvo::actionsign
