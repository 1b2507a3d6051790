#include "webhook/sns_gate.h"

#include <algorithm>

#include "core/quote.h"

namespace talvo::webhook {
namespace {

constexpr std::string_view kAuthAnswer = "signature verification failed\n";

}  // namespace

SnsGate::SnsGate(std::unique_ptr<SnsFetcher> fetcher, std::vector<std::string> topics)
    : fetcher_(std::move(fetcher)), verifier_(*fetcher_), topics_(std::move(topics)) {}

std::expected<SnsEnvelope, SnsRefusal> SnsGate::Check(const Context& ctx, std::span<const http::HeaderField> headers,
                                                      const Json& body) {
  auto envelope = ReadSnsEnvelope(body, http::FindHeader(headers, kSnsTypeHeader));
  if (!envelope) return std::unexpected(SnsRefusal{401, "auth_failed", kAuthAnswer, envelope.error()});
  // The topic first: an envelope from a topic not taken costs no
  // certificate fetch.
  if (!topics_.empty() && std::find(topics_.begin(), topics_.end(), envelope->topic_arn) == topics_.end()) {
    return std::unexpected(SnsRefusal{403, "forbidden_topic", "topic not allowed\n",
                                      Error(fmt::format("topic {} is not in sns_topic_arns",
                                                        Quote(envelope->topic_arn)))});
  }
  if (auto ok = verifier_.Verify(ctx, *envelope); !ok) {
    return std::unexpected(SnsRefusal{401, "auth_failed", kAuthAnswer, ok.error()});
  }
  return std::move(*envelope);
}

Status SnsGate::Confirm(const Context& ctx, const SnsEnvelope& envelope) {
  if (auto ok = CheckSnsURL(envelope.subscribe_url, false); !ok) return ok;
  auto answer = fetcher_->Get(ctx, envelope.subscribe_url);
  if (!answer) return Wrapped("confirm subscription", answer.error());
  return {};
}

}  // namespace talvo::webhook
