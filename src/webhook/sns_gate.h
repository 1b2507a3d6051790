// SnsGate: what the SES route does with an SNS envelope before its message
// is read: the topic check, the signature check, and the answers to
// subscription confirmations.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "webhook/sns_envelope.h"
#include "webhook/sns_verifier.h"

namespace talvo::webhook {

// Why an envelope is not taken, and how the request is answered and counted.
struct SnsRefusal {
  int code;                 // 401 or 403
  std::string_view label;   // "auth_failed" or "forbidden_topic"
  std::string_view answer;  // the answer's text
  Error why;                // logged
};

class SnsGate {
 public:
  // `topics`: the topic ARNs taken; empty = any topic with a valid
  // signature.
  SnsGate(std::unique_ptr<SnsFetcher> fetcher, std::vector<std::string> topics);

  bool RestrictsTopics() const { return !topics_.empty(); }

  // The envelope of `body`, read, from an allowed topic (else 403) and
  // signed (else 401; a malformed envelope is 401 too, since nothing in it
  // can be trusted).
  std::expected<SnsEnvelope, SnsRefusal> Check(const Context& ctx, std::span<const http::HeaderField> headers,
                                               const Json& body);

  // Confirms the subscription of a checked SubscriptionConfirmation by
  // fetching its SubscribeURL (which must pass CheckSnsURL). Errors: the
  // URL rule's error, "confirm subscription: ...".
  Status Confirm(const Context& ctx, const SnsEnvelope& envelope);

 private:
  std::unique_ptr<SnsFetcher> fetcher_;
  SnsVerifier verifier_;
  const std::vector<std::string> topics_;
};

}  // namespace talvo::webhook
