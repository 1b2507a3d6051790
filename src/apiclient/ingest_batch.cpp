#include "apiclient/ingest_batch.h"

namespace talvo::apiclient {
namespace {

constexpr std::string_view kHeader = R"({"schema_version":"1.0","events":[)";
constexpr std::string_view kTrailer = "]}";

}  // namespace

IngestBatch::IngestBatch() : json_(kHeader) {}

void IngestBatch::StartEvent() {
  if (!spans_.empty()) json_ += ',';
}

void IngestBatch::Add(const hasher::EventPayload& payload) {
  AddWritten([&](std::string& out) { hasher::AppendEventPayloadJSON(out, payload); });
}

void IngestBatch::AddEncoded(std::string_view event_json) {
  StartEvent();
  spans_.emplace_back(json_.size(), event_json.size());
  json_ += event_json;
}

void IngestBatch::Reserve(size_t events) {
  // An event's JSON takes 500 to 800 bytes: 1 KiB each leaves room for
  // long SMTP replies. Room that is never written is never given pages.
  constexpr size_t kUsualEventBytes = 1024;
  json_.reserve(kHeader.size() + events * kUsualEventBytes + kTrailer.size());
  spans_.reserve(events);
}

void IngestBatch::Clear() {
  json_.resize(kHeader.size());
  spans_.clear();
}

std::string IngestBatch::TakeBody() {
  json_ += kTrailer;
  return std::move(json_);
}

void IngestBatch::ReturnBody(std::string body) {
  json_ = std::move(body);
  json_.resize(json_.size() - kTrailer.size());
}

}  // namespace talvo::apiclient
