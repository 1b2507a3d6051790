// The contracts of a provider normaliser: the part of the webhook receiver
// that knows one e-mail service provider's request format.
//
// A WebhookNormalizer turns a request body into RawEvent records. A
// SignedWebhookNormalizer also checks the request's signature; the receiver
// calls VerifySignature before Normalize on every request of such a provider.
//
// Every event a normaliser returns carries a fresh random EventID and a
// Metadata map with "collector" = "webhook", "provider" = the provider name
// and "type". One normaliser serves all concurrent requests of its provider:
// both operations are safe to call from many threads at once.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "collector/raw_event.h"
#include "core/error.h"
#include "http/client.h"  // HeaderField

namespace talvo::webhook {

using collector::RawEvent;

class WebhookNormalizer {
 public:
  virtual ~WebhookNormalizer() = default;

  // The events of `body`, in the order of the body. A body the JSON reader
  // rejects gives the reader's error; a value of the wrong JSON type anywhere
  // the provider's format names a key makes the whole body invalid.
  virtual Result<std::vector<RawEvent>> Normalize(std::string_view body) const = 0;
};

class SignedWebhookNormalizer : public WebhookNormalizer {
 public:
  // Nothing when the request is signed by the provider's key, else why not.
  // Header names match without regard to case.
  virtual Status VerifySignature(std::span<const http::HeaderField> headers, std::string_view body) const = 0;
};

}  // namespace talvo::webhook
