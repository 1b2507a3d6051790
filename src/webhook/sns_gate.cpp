/*
 * Decides whether an SNS envelope is accepted and confirms subscriptions. Check reads the
 * envelope, compares its topic and verifies its signature, in that order, and turns the first
 * failure into a refusal with the status, label, answer and error to log. Confirm checks the URL
 * but neither topic nor signature, so it must be given an envelope that Check returned.
 */
#include "webhook/sns_gate.h"

#include <algorithm>

#include "core/log.h"
#include "core/quote.h"

namespace talvo::webhook {
namespace {

constexpr std::string_view kAuthAnswer = "signature verification failed\n";

}  // namespace

// verifier_ is built from *fetcher_, so fetcher_ must not be null and must stay declared before
// verifier_ in the class.
SnsGate::SnsGate(std::unique_ptr<SnsFetcher> fetcher, std::vector<std::string> topics)
    : fetcher_(std::move(fetcher)), verifier_(*fetcher_), topics_(std::move(topics)) {}

std::expected<SnsEnvelope, SnsRefusal> SnsGate::Check(const Context& ctx, std::span<const http::HeaderField> headers,
                                                      const Json& body) {
  auto envelope = ReadSnsEnvelope(body, http::FindHeader(headers, kSnsTypeHeader));
  if (!envelope) return std::unexpected(SnsRefusal{401, "auth_failed", kAuthAnswer, envelope.error()});
  // The topic first: an envelope from a topic not taken costs no
  // certificate fetch.
  if (std::find(topics_.begin(), topics_.end(), envelope->topic_arn) == topics_.end()) {
    if (envelope->type == SnsType::kSubscriptionConfirmation) noteUnlisted(envelope->topic_arn);
    return std::unexpected(SnsRefusal{403, "forbidden_topic", "topic not allowed\n",
                                      Error(fmt::format("topic {} is not in sns_topic_arns",
                                                        Quote(envelope->topic_arn)))});
  }
  if (auto ok = verifier_.Verify(ctx, *envelope); !ok) {
    return std::unexpected(SnsRefusal{401, "auth_failed", kAuthAnswer, ok.error()});
  }
  return std::move(*envelope);
}

void SnsGate::noteUnlisted(const std::string& topic) {
  {
    std::lock_guard lock(mu_);
    // The size test comes first, so a full set takes no more names: after 64 topics, a 65th is not
    // logged. insert() reports false for a topic already noted.
    if (logged_.size() >= kMaxLoggedTopics || !logged_.insert(topic).second) return;
  }
  // The whole list the operator would write, the new topic last.
  std::string list;
  for (const std::string& t : topics_) list += Quote(t) + ", ";
  list += Quote(topic);
  log::Warn("SNS subscription not confirmed: its topic is not in sns_topic_arns; if it is yours, add it to the "
            "webhook collector and restart",
            {{"topic", topic}, {"setting", fmt::format("sns_topic_arns: [{}]", list)}});
}

Status SnsGate::Confirm(const Context& ctx, const SnsEnvelope& envelope) {
  // No ".pem" path is asked for here, and a query is allowed, since it carries the token.
  if (auto ok = CheckSnsURL(envelope.subscribe_url, false); !ok) return ok;
  auto answer = fetcher_->Get(ctx, envelope.subscribe_url);
  if (!answer) return Wrapped("confirm subscription", answer.error());
  return {};
}

}  // namespace talvo::webhook
