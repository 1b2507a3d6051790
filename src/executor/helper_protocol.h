// The conversation between the agent and its privileged action helper, over a
// Unix stream socket: one request and one answer per connection.
//
// Each message is one frame: a 4-byte big-endian length, then that many bytes
// of JSON. A request is at most kMaxRequestFrame bytes and an answer at most
// kMaxAnswerFrame; a longer announced length is refused before anything is
// read or allocated.
//
//   request  {"action": {"id":..,"type":..,"tenant_id":..,"msp_id":..,
//                        "parameters":{..},"expires_at":..,"signature":..}}
//   answer   {"status":"completed"|"failed","exit_code":N,"stdout":"..",
//             "stderr":"..","duration_ns":N,"details":{..}}   ("details" only
//             when the result has some)
//
// The request carries the complete signed action as the control plane sent it;
// the helper verifies it again and does not trust the agent for anything.
// Reads and writes wait with poll() for the context (which bounds them in
// time) and never block without end on a silent peer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "actionsign/action.h"
#include "core/context.h"
#include "core/error.h"
#include "executor/executor.h"

namespace talvo::executor {

inline constexpr size_t kMaxRequestFrame = 64 * 1024;
// Two captured streams of 1 MiB each, escaped as JSON, and the rest.
inline constexpr size_t kMaxAnswerFrame = 16 * 1024 * 1024;

// Writes one frame. Fails when the peer is gone or the context ends first.
Status WriteFrame(const Context& ctx, int fd, std::string_view payload);

// Reads one frame of at most `max_size` bytes. Errors: "frame of N bytes
// exceeds limit M", "connection closed" (end of stream before a whole frame),
// the context's error, or the system's.
Result<std::string> ReadFrame(const Context& ctx, int fd, size_t max_size);

std::string EncodeHelperRequest(const actionsign::Action& action);
Result<actionsign::Action> DecodeHelperRequest(std::string_view text);

// Invalid UTF-8 in the captured output becomes U+FFFD.
std::string EncodeHelperAnswer(const ExecResult& result);
Result<ExecResult> DecodeHelperAnswer(std::string_view text);

}  // namespace talvo::executor
