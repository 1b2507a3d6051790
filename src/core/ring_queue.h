// RingQueue<T>: a FIFO queue in one array that grows by doubling and is
// reused from then on, so that passing items through it allocates nothing
// once it has reached its working size (a std::deque allocates a block per
// item for items larger than 256 bytes, such as an event).
//
// A taken slot keeps its moved-from value until it is reused: T's moved-from
// state must own nothing of note (true of strings, vectors, smart pointers and
// the structs made of them). T must be default-constructible and movable.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace talvo {

template <typename T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  T& front() { return slots_[head_]; }

  // Moves `value` into its slot (one move: events are large).
  void push_back(T&& value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
    ++count_;
  }
  void push_back(const T& value) { push_back(T(value)); }

  // Drops the front item (moved from or not).
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;  // size 0 or a power of two
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace talvo
