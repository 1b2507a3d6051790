// Transform plus JSON encoding of a typical Postfix event, the per-event work
// of the batching task.
#include <benchmark/benchmark.h>

#include <vector>

#include "hasher/event_payload.h"
#include "hasher/hasher.h"

namespace {

using talvo::collector::RawEvent;
using talvo::hasher::Hasher;

RawEvent PostfixEvent() {
  RawEvent e;
  e.Timestamp = *talvo::ParseRFC3339("2024-03-01T10:20:30.123456Z");
  e.SenderEmail = "newsletter@shop.example.com";
  e.EnvelopeFrom = e.SenderEmail;  // log collectors set both to the same value
  e.RecipientDomain = "gmail.com";
  e.HeloName = "mail.shop.example.com";
  e.SendingIP = "142.250.27.26";
  e.MessageSize = 48213;
  e.SMTPResponse = "250 2.0.0 OK  1709288430 a1-20020a170902  - gsmtp";
  e.QueueTimeMs = 1200;
  e.TLSStatus = "TLSv1.3";
  e.EventID = *talvo::UUIDText::Parse("5f0c9a7e-2d41-4b8a-9c3e-7a1b2c3d4e5f");
  e.Metadata = {{"collector", "postfix"}, {"delivery_status", "sent"}, {"queue_id", "4F2A81C0D3"}};
  return e;
}

void BM_TransformAndEncode(benchmark::State& state) {
  Hasher h = *Hasher::New("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
  const RawEvent event = PostfixEvent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    talvo::hasher::AppendEventPayloadJSON(out, h.Transform(event));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformAndEncode);

// As the batching task calls it: each event is moved into Transform (no copy
// of its texts and metadata) and the payload is freed after encoding. The
// events are copied in batches outside the timed region.
void BM_TransformAndEncodeMoved(benchmark::State& state) {
  Hasher h = *Hasher::New("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
  const RawEvent event = PostfixEvent();
  std::vector<RawEvent> events;
  size_t next = 0;
  std::string out;
  for (auto _ : state) {
    if (next == events.size()) {
      state.PauseTiming();
      events.assign(4096, event);
      next = 0;
      state.ResumeTiming();
    }
    out.clear();
    talvo::hasher::AppendEventPayloadJSON(out, h.Transform(std::move(events[next++])));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformAndEncodeMoved);

// What the batching task does: the payload's JSON written straight from the
// event into the batch, without building an EventPayload.
void BM_TransformAndEncodeDirect(benchmark::State& state) {
  Hasher h = *Hasher::New("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
  const RawEvent event = PostfixEvent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    h.AppendPayloadJSON(event, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformAndEncodeDirect);

// The batching path with redact_addresses on: arg 0 for a reply without an
// address (the common case), 1 for a rejection that quotes one.
void BM_TransformAndEncodeDirectRedacted(benchmark::State& state) {
  Hasher h = *Hasher::New("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
  h.SetRedactAddresses(true);
  RawEvent event = PostfixEvent();
  if (state.range(0) == 1) {
    event.SMTPResponse = "host gmail-smtp-in.l.google.com[142.250.27.26] said: 550 5.1.1 <jane.doe@gmail.com>: "
                         "Recipient address rejected: User unknown (in reply to RCPT TO command)";
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    h.AppendPayloadJSON(event, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformAndEncodeDirectRedacted)->Arg(0)->Arg(1);

// The two halves of the first benchmark, to show where the time goes.
void BM_TransformOnly(benchmark::State& state) {
  Hasher h = *Hasher::New("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
  const RawEvent event = PostfixEvent();
  for (auto _ : state) benchmark::DoNotOptimize(h.Transform(event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformOnly);

void BM_EncodeOnly(benchmark::State& state) {
  Hasher h = *Hasher::New("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
  const auto payload = h.Transform(PostfixEvent());
  std::string out;
  for (auto _ : state) {
    out.clear();
    talvo::hasher::AppendEventPayloadJSON(out, payload);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeOnly);

void BM_HashDomainUnicode(benchmark::State& state) {
  Hasher h = *Hasher::New("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
  for (auto _ : state) benchmark::DoNotOptimize(h.HashDomain("B\xc3\x9c" "CHER.example.de"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashDomainUnicode);

// The id an event leaves with, by the identity its source gives: arg 0 none
// (a random id), 1 a log position (one AES block), 2 a webhook's source key
// (one HMAC).
void BM_EventId(benchmark::State& state) {
  Hasher h = *Hasher::New("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");
  RawEvent event;
  if (state.range(0) == 1) event.SourcePosition = {.File = {1, 2, 3}, .Line = 123456789, .Index = 0};
  if (state.range(0) == 2) event.SourceKey = talvo::collector::MakeSourceKey({"mailgun", "id", "Ase7i2zsRYeDXztHGENqRA"});
  for (auto _ : state) {
    if (state.range(0) == 1) ++event.SourcePosition.Line;
    benchmark::DoNotOptimize(h.EventIdOf(event));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventId)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
