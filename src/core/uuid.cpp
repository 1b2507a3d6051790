#include "core/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace talvo {
namespace {

constexpr size_t kBlock = 4096;

// Random bytes of one thread, consumed from `pos` on.
struct RandomPool {
  std::array<unsigned char, kBlock> bytes;
  size_t pos = kBlock;  // empty until the first draw

  void Refill() {
    size_t got = 0;
    while (got < kBlock) {
      ssize_t r = ::getrandom(bytes.data() + got, kBlock - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Without a secure random source nothing the agent does is safe.
        std::abort();
      }
      got += static_cast<size_t>(r);
    }
    pos = 0;
  }

  // Copies the next `n` (<= kBlock) bytes to `out` and wipes them.
  void Take(unsigned char* out, size_t n) {
    if (kBlock - pos < n) Refill();
    std::memcpy(out, bytes.data() + pos, n);
    std::memset(bytes.data() + pos, 0, n);
    pos += n;
  }

  // Drops what is left, so that no byte is ever used twice.
  void Discard() {
    std::memset(bytes.data(), 0, kBlock);
    pos = kBlock;
  }
};

thread_local RandomPool pool;

// In a child made by fork(), only the forking thread lives on, with a copy of
// its parent's pool: empty it so that parent and child never share bytes.
void DiscardInChild() { pool.Discard(); }

void RegisterForkHandler() {
  [[maybe_unused]] static const bool registered = [] {
    if (::pthread_atfork(nullptr, nullptr, DiscardInChild) != 0) std::abort();
    return true;
  }();
}

}  // namespace

UUIDText UUIDText::New() {
  RegisterForkHandler();
  unsigned char b[16];
  pool.Take(b, sizeof(b));
  UUIDText id = FromBytesV4(b);
  ::explicit_bzero(b, sizeof(b));
  return id;
}

UUIDText UUIDText::FromBytesV4(const unsigned char (&bytes)[16]) {
  unsigned char b[16];
  std::memcpy(b, bytes, sizeof(b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  UUIDText id;
  size_t o = 0;
  for (size_t i = 0; i < sizeof(b); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.text_[o++] = '-';
    id.text_[o++] = kHex[b[i] >> 4];
    id.text_[o++] = kHex[b[i] & 0x0f];
  }
  id.set_ = true;
  ::explicit_bzero(b, sizeof(b));
  return id;
}

std::optional<UUIDText> UUIDText::Parse(std::string_view text) {
  if (text.size() != kLength) return std::nullopt;
  for (size_t i = 0; i < kLength; ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return std::nullopt;
  }
  UUIDText id;
  std::memcpy(id.text_, text.data(), kLength);
  id.set_ = true;
  return id;
}

std::ostream& operator<<(std::ostream& os, const UUIDText& id) { return os << id.view(); }

std::string NewUUIDv4() { return UUIDText::New().str(); }

}  // namespace talvo
