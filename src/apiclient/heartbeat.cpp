// POST /api/agent/heartbeat: tells the control plane that the agent is alive.
#include "apiclient/client.h"
#include "json/writer.h"

namespace talvo::apiclient {

// Encodes the body, then sends it through newJSONRequest and doWithRetry, passing their errors on
// unchanged. With both arguments empty the body is "{}", still a valid object.
Status Client::Heartbeat(const Context& ctx, std::string_view version,
                         std::span<const std::string> capabilities) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  if (!version.empty()) w.Field("version", version);
  if (!capabilities.empty()) {
    w.Key("capabilities");
    w.BeginArray();
    for (const auto& capability : capabilities) w.String(capability);
    w.EndArray();
  }
  w.EndObject();

  auto req = newJSONRequest("POST", controlPlaneURL_ + "/api/agent/heartbeat", std::move(body));
  if (!req) return std::unexpected(req.error());
  auto resp = doWithRetry(ctx, *req);
  if (!resp) return std::unexpected(resp.error());
  // The null target means a 2xx answer succeeds whatever its body holds, even if it is not JSON.
  return parseJSONResponse(*resp, nullptr);
}

}  // namespace talvo::apiclient
