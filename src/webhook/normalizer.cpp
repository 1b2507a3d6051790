/*
 * Passes events to a sink in slices, and offers Normalize, which runs Emit with a sink that
 * gathers everything and never stops.
 */
#include "webhook/normalizer.h"

namespace talvo::webhook {

Result<std::vector<RawEvent>> WebhookNormalizer::Normalize(std::string_view body) const {
  std::vector<RawEvent> all;
  auto made = Emit(body, [&all](std::span<RawEvent> slice) {
    for (RawEvent& ev : slice) all.push_back(std::move(ev));
    return true;
  });
  if (!made) return std::unexpected(made.error());
  return all;
}

bool SliceWriter::Add(RawEvent ev) {
  if (stopped_) return false;
  slice_.push_back(std::move(ev));
  if (slice_.size() >= kEventSliceSize) return Finish();
  return true;
}

bool SliceWriter::Finish() {
  if (stopped_) return false;
  if (slice_.empty()) return true;
  // A refused slice is not counted: of 300 events with the second slice refused, Count() gives
  // 256.
  stopped_ = !sink_(std::span(slice_));
  if (!stopped_) count_ += slice_.size();
  slice_.clear();
  return !stopped_;
}

}  // namespace talvo::webhook
