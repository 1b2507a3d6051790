// GET /api/agent/poll: actions and configuration updates from the control plane.
#include "apiclient/client.h"

namespace talvo::apiclient {

talvo::Result<PollResponse> Client::Poll(const Context& ctx) {
  auto req = newJSONRequest("GET", controlPlaneURL_ + "/api/agent/poll", std::nullopt);
  if (!req) return std::unexpected(req.error());
  auto resp = doWithRetry(ctx, *req);
  if (!resp) return std::unexpected(resp.error());
  // The status is not examined: any answer that the retry step returns is
  // decoded as a poll response.
  return DecodePollResponse(resp->body);
}

}  // namespace talvo::apiclient
