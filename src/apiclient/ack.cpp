// POST /api/agent/ack/<id>: tells the control plane an action was received.
#include "apiclient/client.h"
#include "apiclient/path_segment.h"

namespace talvo::apiclient {

Status Client::Ack(const Context& ctx, std::string_view action_id) {
  // The ID comes from the network: encoded, it can only ever name one path
  // segment (no "/", "?", "#" or dot segments reach the URL).
  auto req = newJSONRequest(
      "POST", controlPlaneURL_ + "/api/agent/ack/" + EscapePathSegment(action_id), std::nullopt);
  if (!req) return std::unexpected(req.error());
  auto resp = doWithRetry(ctx, *req);
  if (!resp) return std::unexpected(resp.error());
  return parseJSONResponse(*resp, nullptr);
}

}  // namespace talvo::apiclient
