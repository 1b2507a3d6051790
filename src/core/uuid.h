// Random version 4 UUIDs in their 36-character lower-case text form.
//
// The random bits come from the kernel's getrandom(), drawn 4 KiB at a time
// into a buffer of the calling thread, so that one system call serves 256
// UUIDs. Each byte is used once and wiped when taken. A child process made by
// fork() starts with an empty buffer and never repeats its parent's UUIDs.
// Thread-safe.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The text of a UUID held in place: making, copying and moving one allocates
// nothing (a std::string of 36 characters would). Empty until it is given a
// UUID.
class UUIDText {
 public:
  static constexpr size_t kLength = 36;

  UUIDText() = default;
  // A new random version 4 UUID.
  static UUIDText New();
  // The version 4 UUID made of `bytes` (random or pseudo-random), with the
  // version and variant bits set over theirs.
  static UUIDText FromBytesV4(const unsigned char (&bytes)[16]);
  // `text` when it has a UUID's form: 8-4-4-4-12 hexadecimal digits
  // separated by "-" (any version, either case); nullopt otherwise.
  static std::optional<UUIDText> Parse(std::string_view text);

  bool empty() const { return !set_; }
  size_t size() const { return set_ ? kLength : 0; }
  std::string_view view() const { return {text_, size()}; }
  std::string str() const { return std::string(view()); }

  bool operator==(const UUIDText& other) const { return view() == other.view(); }

 private:
  char text_[kLength] = {};
  bool set_ = false;
};

// For test failure messages: the text, or nothing when empty.
std::ostream& operator<<(std::ostream& os, const UUIDText& id);

std::string NewUUIDv4();

}  // namespace talvo
