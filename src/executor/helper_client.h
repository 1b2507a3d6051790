// The agent's side of the action helper: hands one complete signed action to
// the helper listening on a Unix socket and returns the helper's result.
//
// Never fails by itself: a helper that cannot be reached gives a "failed"
// result with {"error":"action_helper_unavailable","reason":..}; a helper
// that closes the connection, answers garbage or does not answer before the
// context ends gives {"error":"action_helper_failed","reason":..} and exit
// code -1 (the action may have partly run; the helper's scripts keep the mail
// system consistent).
#pragma once

#include <string>

#include "actionsign/action.h"
#include "core/context.h"
#include "executor/executor.h"

namespace talvo::executor {

ExecResult ForwardToHelper(const Context& ctx, const std::string& socket_path,
                           const actionsign::Action& action);

}  // namespace talvo::executor
