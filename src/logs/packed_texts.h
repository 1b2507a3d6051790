// PackedTexts<N>: the N texts of one held message (its ID and the fields a
// parser keeps: sender, HELO name, TLS, ...) in a single heap block.
//
// A parser may hold hundreds of thousands of messages for days. As separate
// std::string members, each text costs a 32-byte object plus, past 15 bytes,
// a heap block of its own; here a message costs one pointer and one block:
// N 16-bit lengths followed by the texts' bytes, back to back. Texts that
// were never set allocate nothing.
//
// A block may hold room for texts to come (PackedTexts::Assign's `room`):
// a text set later that fits what malloc handed out (malloc_usable_size)
// goes in without a new allocation.
//
// A text is cut at 65535 bytes (kMaxText): no address, host name, TLS
// description or directory that a mail log writes comes near it.
//
// Moving leaves the source empty; copying is not offered (a held message
// lives in one place).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string_view>
#include <utility>

namespace talvo::logs {

template <size_t N>
class PackedTexts {
  static_assert(N > 0 && N < 256);

 public:
  static constexpr size_t kMaxText = 0xFFFF;

  PackedTexts() = default;
  PackedTexts(const PackedTexts&) = delete;
  PackedTexts& operator=(const PackedTexts&) = delete;
  PackedTexts(PackedTexts&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  PackedTexts& operator=(PackedTexts&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  ~PackedTexts() { std::free(data_); }

  // Text `i` (< N); "" until set.
  std::string_view operator[](size_t i) const {
    if (data_ == nullptr) return {};
    size_t offset = kHeader;
    for (size_t k = 0; k < i; ++k) offset += length(k);
    return {data_ + offset, length(i)};
  }

  // Replaces text `i` (< N) with `text` (cut at kMaxText bytes). `text` may
  // point into this object's own texts. Changes within the block's room
  // (what malloc gave, see Assign's `room`) are made in place.
  void Set(size_t i, std::string_view text) {
    text = text.substr(0, std::min(text.size(), kMaxText));
    if (data_ != nullptr && !overlaps(text)) {
      size_t old = length(i);
      size_t at = offsetOf(i);
      size_t used = at + old;
      for (size_t k = i + 1; k < N; ++k) used += length(k);
      size_t needed = used - old + text.size();
      if (needed <= ::malloc_usable_size(data_)) {
        // The later texts move to their new place, then the new text goes in.
        std::memmove(data_ + at + text.size(), data_ + at + old, used - at - old);
        if (!text.empty()) std::memcpy(data_ + at, text.data(), text.size());
        auto len = static_cast<uint16_t>(text.size());
        std::memcpy(data_ + i * sizeof(uint16_t), &len, sizeof len);
        return;
      }
    }
    std::array<std::string_view, N> all;
    for (size_t k = 0; k < N; ++k) all[k] = (*this)[k];
    all[i] = text;
    Assign(all);
  }

  // Replaces all texts at once (one allocation of at least `room` bytes,
  // so that texts set later fit without another); each is cut at kMaxText
  // bytes. The views may point into this object's own texts.
  void Assign(const std::array<std::string_view, N>& texts, size_t room = 0) {
    size_t total = 0;
    for (std::string_view t : texts) total += std::min(t.size(), kMaxText);
    char* block = nullptr;
    if (total != 0) {
      block = static_cast<char*>(std::malloc(std::max(kHeader + total, room)));
      if (block == nullptr) throw std::bad_alloc();
      size_t offset = kHeader;
      for (size_t k = 0; k < N; ++k) {
        auto len = static_cast<uint16_t>(std::min(texts[k].size(), kMaxText));
        std::memcpy(block + k * sizeof(uint16_t), &len, sizeof len);
        if (len != 0) std::memcpy(block + offset, texts[k].data(), len);
        offset += len;
      }
    }
    std::free(data_);
    data_ = block;
  }

 private:
  static constexpr size_t kHeader = N * sizeof(uint16_t);

  size_t length(size_t i) const {
    uint16_t len;
    std::memcpy(&len, data_ + i * sizeof(uint16_t), sizeof len);
    return len;
  }
  bool overlaps(std::string_view text) const {
    auto p = reinterpret_cast<uintptr_t>(text.data());
    auto begin = reinterpret_cast<uintptr_t>(data_);
    return p >= begin && p < begin + ::malloc_usable_size(data_);
  }
  size_t offsetOf(size_t i) const {
    size_t offset = kHeader;
    for (size_t k = 0; k < i; ++k) offset += length(k);
    return offset;
  }

  char* data_ = nullptr;
};

}  // namespace talvo::logs
