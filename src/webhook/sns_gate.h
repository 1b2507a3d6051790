// SnsGate: what the SES route does with an SNS envelope before its message
// is read: the topic check, the signature check, and the answers to
// subscription confirmations.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <set>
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

// Topics named in the "not confirmed" log line at most: past that, further
// unknown topics are refused without a log line of their own (the topic
// names come from outside).
inline constexpr size_t kMaxLoggedTopics = 64;

class SnsGate {
 public:
  // `topics`: the topic ARNs taken; empty = none (every envelope is refused
  // until the operator lists the topics).
  SnsGate(std::unique_ptr<SnsFetcher> fetcher, std::vector<std::string> topics);

  bool HasTopics() const { return !topics_.empty(); }

  // The envelope of `body`, read, from an allowed topic (else 403) and
  // signed (else 401; a malformed envelope is 401 too, since nothing in it
  // can be trusted). The topic is checked first, so an envelope of a topic
  // not taken costs no certificate fetch. A SubscriptionConfirmation of such
  // a topic is logged at warn, once per topic, with the setting that would
  // take it.
  std::expected<SnsEnvelope, SnsRefusal> Check(const Context& ctx, std::span<const http::HeaderField> headers,
                                               const Json& body);

  // Confirms the subscription of a checked SubscriptionConfirmation by
  // fetching its SubscribeURL (which must pass CheckSnsURL). Errors: the
  // URL rule's error, "confirm subscription: ...".
  Status Confirm(const Context& ctx, const SnsEnvelope& envelope);

 private:
  // Logs the first refused confirmation of `topic`.
  void noteUnlisted(const std::string& topic);

  std::unique_ptr<SnsFetcher> fetcher_;
  SnsVerifier verifier_;
  const std::vector<std::string> topics_;
  std::mutex mu_;
  std::set<std::string> logged_;  // guarded by mu_; at most kMaxLoggedTopics
};

}  // namespace talvo::webhook
