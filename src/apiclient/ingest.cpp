// POST /ingest: one batch of hashed events to the ingestion service.
#include <limits>

#include <fmt/format.h>

#include "apiclient/client.h"

namespace talvo::apiclient {
namespace {

// Reads an optional integer member of the answer; JSON null counts as absent.
Status DecodeCount(const nlohmann::json& answer, const char* key, int64_t& out) {
  auto it = answer.find(key);
  // Absent or null leaves `out` as the caller set it, which is 0 in ingestResponse.
  if (it == answer.end() || it->is_null()) return {};
  // Must be tested first: is_number_integer is also true for unsigned values, and
  // 9223372036854775808 read as int64_t would turn negative instead of being refused.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("cannot decode number {} into field \"{}\" (out of range)", it->dump(), key);
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  // Reached by strings and also by floating-point numbers, so 3.0 is refused.
  return Failf("cannot decode {} into integer field \"{}\"", it->dump(), key);
}

struct ingestResponse {
  int64_t Accepted = 0;
  int64_t Duplicates = 0;
  std::string Error;
};

talvo::Result<ingestResponse> DecodeIngestResponse(const nlohmann::json& answer) {
  ingestResponse out;
  // A bare null answer decodes to zero counts and no error, so Ingest reports success with nothing
  // accepted.
  if (answer.is_null()) return out;
  if (!answer.is_object()) {
    return Failf("cannot decode {} into an ingest response object", answer.type_name());
  }
  if (auto st = DecodeCount(answer, "accepted", out.Accepted); !st) return std::unexpected(st.error());
  if (auto st = DecodeCount(answer, "duplicates", out.Duplicates); !st) {
    return std::unexpected(st.error());
  }
  if (auto it = answer.find("error"); it != answer.end() && !it->is_null()) {
    if (!it->is_string()) return Failf("cannot decode {} into string field \"error\"", it->dump());
    out.Error = it->get<std::string>();
  }
  return out;
}

}  // namespace

talvo::Result<IngestResult> Client::Ingest(const Context& ctx,
                                           std::span<const hasher::EventPayload> events) {
  // Encodes into a temporary batch, so both overloads share one send path.
  IngestBatch batch;
  for (const auto& payload : events) batch.Add(payload);
  return Ingest(ctx, batch);
}

talvo::Result<IngestResult> Client::Ingest(const Context& ctx, IngestBatch& batch) {
  if (batch.Empty()) return IngestResult{};
  // The empty string is a placeholder that makes newJSONRequest add the Content-Type header. The
  // batch is not touched until the URL has passed, so this early return leaves it intact.
  auto req = newJSONRequest("POST", ingestionURL_ + "/ingest", std::string());
  if (!req) return std::unexpected(req.error());
  // The batch lends its string as the body and gets it back, sent or not.
  req->body = batch.TakeBody();
  auto resp = doWithRetry(ctx, *req);
  // Has to run before any return below: TakeBody moved the string out, and without this the batch
  // would have lost its header and events. doWithRetry takes the request as const, so the body is
  // still there to give back.
  batch.ReturnBody(std::move(req->body));
  if (!resp) return std::unexpected(resp.error());

  nlohmann::json answer;
  auto keep = [](std::span<const std::string> path, std::string_view key) {
    // At the top level only the three members that DecodeIngestResponse reads are kept; the rest
    // are never built.
    return !path.empty() || key == "accepted" || key == "duplicates" || key == "error";
  };
  if (auto st = parseJSONResponse(*resp, &answer, keep); !st) return Wrapped("parse response", st.error());
  auto decoded = DecodeIngestResponse(answer);
  if (!decoded) return Wrapped("parse response", decoded.error());
  // A 2xx status is not enough: an answer with a non-empty error text fails the call, and its
  // counts are dropped.
  if (!decoded->Error.empty()) return Failf("ingest error: {}", decoded->Error);
  return IngestResult{.accepted = decoded->Accepted, .duplicates = decoded->Duplicates};
}

}  // namespace talvo::apiclient
