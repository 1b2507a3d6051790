// PackedTexts<N>: the N texts of one held message (its ID and the fields a
// parser keeps: sender, HELO name, TLS, ...) in a single heap block.
//
// A parser may hold hundreds of thousands of messages for days. As separate
// std::string members, each text costs a 32-byte object plus, past 15 bytes,
// a heap block of its own; here a message costs one pointer and one block:
// a width byte, N lengths of one byte (two once a text is longer than 255
// bytes) and the texts' bytes, back to back. Texts that were never set
// allocate nothing.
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
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
    if (bytes[0] == 1) {
      size_t offset = 1 + N;
      for (size_t k = 0; k < i; ++k) offset += bytes[1 + k];
      return {data_ + offset, bytes[1 + i]};
    }
    return wide(i);
  }

  // Replaces text `i` (< N) with `text` (cut at kMaxText bytes). `text` may
  // point into this object's own texts. Changes within the block's room
  // (what malloc gave, see Assign's `room`) and its length width are made
  // in place.
  void Set(size_t i, std::string_view text) {
    text = text.substr(0, std::min(text.size(), kMaxText));
    if (data_ != nullptr && !overlaps(text) && text.size() <= maxLength()) {
      size_t old = length(i);
      size_t at = offsetOf(i);
      size_t used = at + old;
      for (size_t k = i + 1; k < N; ++k) used += length(k);
      size_t needed = used - old + text.size();
      if (needed <= ::malloc_usable_size(data_)) {
        // The later texts move to their new place, then the new text goes in.
        std::memmove(data_ + at + text.size(), data_ + at + old, used - at - old);
        if (!text.empty()) std::memcpy(data_ + at, text.data(), text.size());
        setLength(data_, i, text.size());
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
  [[gnu::noinline]] void Assign(const std::array<std::string_view, N>& texts, size_t room = 0) {
    size_t total = 0;
    size_t longest = 0;
    for (std::string_view t : texts) {
      total += std::min(t.size(), kMaxText);
      longest = std::max(longest, std::min(t.size(), kMaxText));
    }
    char* block = nullptr;
    if (total != 0) {
      const uint8_t width = longest <= 0xFF ? 1 : 2;
      const size_t header = 1 + N * width;
      block = static_cast<char*>(std::malloc(std::max(header + total, room)));
      if (block == nullptr) throw std::bad_alloc();
      block[0] = static_cast<char>(width);
      size_t offset = header;
      for (size_t k = 0; k < N; ++k) {
        size_t len = std::min(texts[k].size(), kMaxText);
        setLength(block, k, len);
        if (len != 0) std::memcpy(block + offset, texts[k].data(), len);
        offset += len;
      }
    }
    std::free(data_);
    data_ = block;
  }

 private:
  // Text `i` of a block with two-byte lengths (rare: out of the way of the
  // callers' inlining).
  [[gnu::noinline]] std::string_view wide(size_t i) const { return {data_ + offsetOf(i), length(i)}; }

  // The block: one byte giving the width of the lengths (1 while every text
  // is at most 255 bytes, else 2), N lengths of that width, then the texts.
  size_t width() const { return static_cast<uint8_t>(data_[0]); }
  size_t maxLength() const { return width() == 1 ? 0xFF : kMaxText; }
  size_t length(size_t i) const {
    if (width() == 1) return static_cast<uint8_t>(data_[1 + i]);
    uint16_t len;
    std::memcpy(&len, data_ + 1 + i * sizeof len, sizeof len);
    return len;
  }
  static void setLength(char* block, size_t i, size_t len) {
    if (block[0] == 1) {
      block[1 + i] = static_cast<char>(static_cast<uint8_t>(len));
      return;
    }
    auto value = static_cast<uint16_t>(len);
    std::memcpy(block + 1 + i * sizeof value, &value, sizeof value);
  }
  bool overlaps(std::string_view text) const {
    auto p = reinterpret_cast<uintptr_t>(text.data());
    auto begin = reinterpret_cast<uintptr_t>(data_);
    return p >= begin && p < begin + ::malloc_usable_size(data_);
  }
  size_t offsetOf(size_t i) const {
    size_t offset = 1 + N * width();
    for (size_t k = 0; k < i; ++k) offset += length(k);
    return offset;
  }

  char* data_ = nullptr;
};

}  // namespace talvo::logs
