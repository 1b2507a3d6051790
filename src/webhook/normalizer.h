// The contracts of a provider normaliser: the part of the webhook receiver
// that knows one e-mail service provider's request format.
//
// A WebhookNormalizer turns a request body into RawEvent records. A
// SignedWebhookNormalizer also checks the request's signature; the receiver
// calls VerifySignature before Normalize on every request of such a provider.
//
// Every event a normaliser makes carries a Metadata map with "collector" =
// "webhook", "provider" = the provider name and "type", and a SourceKey
// built from the provider's own identity of the event (or a digest of the
// event's fields where the provider gives none); its EventID is left empty,
// to be derived from the SourceKey. One normaliser serves all concurrent
// requests of its provider: every operation is safe to call from many
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/raw_event.h"
#include "core/error.h"
#include "http/client.h"  // HeaderField

namespace talvo::webhook {

using collector::RawEvent;

// Events one request may carry. SendGrid posts batches of up to a few
// thousand events and an SES message names at most 50 recipients; a body
// that would make more is refused whole before any event is built.
inline constexpr size_t kMaxEventsPerRequest = 10'000;

// Events are handed on in slices of at most this many, so a request never
// holds more of them at once.
inline constexpr size_t kEventSliceSize = 256;

// The body would make more than kMaxEventsPerRequest events.
inline const Error kErrTooManyEvents = Error::Sentinel("too many events in one request");

// Takes one slice of events (the callee may move them out). Returns false
// to stop: the rest of the body is then not made.
using EventSink = std::function<bool(std::span<RawEvent>)>;

class WebhookNormalizer {
 public:
  virtual ~WebhookNormalizer() = default;

  // Makes the events of `body`, in the order of the body, and hands them to
  // `sink` in slices of at most kEventSliceSize. The whole body is checked
  // first: on any error nothing reaches `sink`. A body the JSON reader
  // rejects gives the reader's error; a value of the wrong JSON type
  // anywhere the provider's format names a key makes the whole body invalid;
  // more than kMaxEventsPerRequest events is kErrTooManyEvents. Returns the
  // number of events made, or fewer when `sink` asked to stop.
  virtual Result<size_t> Emit(std::string_view body, const EventSink& sink) const = 0;

  // Emit() collected into one vector (tests and tools).
  Result<std::vector<RawEvent>> Normalize(std::string_view body) const;
};

// What identifies a signed request for the replay memory.
struct RequestStamp {
  // Equal for two requests exactly when one is a replay of the other.
  std::string identity;
  // The Unix second the provider signed the request at, when its format
  // says (Mailgun); the receiver refuses stamps too far from its clock.
  std::optional<int64_t> signed_at;
};

class SignedWebhookNormalizer : public WebhookNormalizer {
 public:
  // Nothing when the request is signed by the provider's key, else why not.
  // Header names match without regard to case.
  virtual Status VerifySignature(std::span<const http::HeaderField> headers, std::string_view body) const = 0;

  // Whether VerifySignature parses the body (its tree is then counted in
  // the memory budget before it is called).
  virtual bool VerifyParsesBody() const { return true; }

  // The stamp of a request whose signature verified.
  virtual Result<RequestStamp> Stamp(std::span<const http::HeaderField> headers, std::string_view body) const = 0;
};

// Gathers events into slices of kEventSliceSize and hands each full slice
// to the sink; Finish() hands on the rest.
class SliceWriter {
 public:
  explicit SliceWriter(const EventSink& sink) : sink_(sink) {}
  // False once the sink asked to stop (the event is then dropped).
  bool Add(RawEvent ev);
  // Hands on what is gathered; false when the sink asked to stop.
  bool Finish();
  // Events the sink took.
  size_t Count() const { return count_; }

 private:
  const EventSink& sink_;
  std::vector<RawEvent> slice_;
  size_t count_ = 0;
  bool stopped_ = false;
};

}  // namespace talvo::webhook
