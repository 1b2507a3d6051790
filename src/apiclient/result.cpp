// POST /api/agent/result/<id>: reports the outcome of an action.
#include "apiclient/client.h"
#include "apiclient/path_segment.h"
#include "json/writer.h"

namespace talvo::apiclient {

Status Client::Result(const Context& ctx, std::string_view action_id, std::string_view status,
                      const nlohmann::json& result) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Field("status", status);
  if (!result.empty()) {  // null, {} and [] are all left out
    w.Key("result");
    w.Value(result);
  }
  w.EndObject();

  // The ID comes from the network: encoded, it names exactly one path segment.
  auto req = newJSONRequest(
      "POST", controlPlaneURL_ + "/api/agent/result/" + EscapePathSegment(action_id), std::move(body));
  if (!req) return std::unexpected(req.error());
  auto resp = doWithRetry(ctx, *req);
  if (!resp) return std::unexpected(resp.error());
  return parseJSONResponse(*resp, nullptr);
}

}  // namespace talvo::apiclient
