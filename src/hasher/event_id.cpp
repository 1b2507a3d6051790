#include "hasher/event_id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace talvo::hasher {
namespace {

// Begins the HMAC input of a file key. Source keys are made by MakeSourceKey
// and begin with a decimal digit, so no source key's id input equals a file
// key's.
constexpr std::string_view kLogFileTag{"\0log file\0", 10};

using FileName = collector::LogPosition::FileName;

// The 16 bytes of `position` that AES encrypts.
std::array<unsigned char, 16> PositionBlock(const collector::LogPosition& position) {
  std::array<unsigned char, 16> block{};
  uint64_t line = static_cast<uint64_t>(position.Line);
  for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(line >> (8 * i));
  for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<unsigned char>(position.Index >> (8 * i));
  return block;
}

// The HMAC input of a file key, also the text a position falls back to.
std::string FileKeyInput(const FileName& file) {
  std::string input(kLogFileTag);
  input.append(reinterpret_cast<const char*>(file.data()), file.size());
  return input;
}

const EVP_CIPHER* Aes128Ecb() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

// The AES contexts of the file generations used last by one thread, each
// keyed with its file key. A context is keyed again for another generation
// when all are taken (the one used longest ago), which costs one HMAC and one
// key schedule.
class FileCiphers {
 public:
  FileCiphers() = default;
  FileCiphers(const FileCiphers&) = delete;
  FileCiphers& operator=(const FileCiphers&) = delete;
  ~FileCiphers() {
    for (Entry& e : entries_) EVP_CIPHER_CTX_free(e.ctx);
  }

  // The context for `file` under `id_mac`; nullptr when OpenSSL fails.
  EVP_CIPHER_CTX* For(const HmacSha256& id_mac, const FileName& file) {
    Entry& last = entries_[last_];
    if (last.ctx != nullptr && last.mac_id == id_mac.Id() && last.file == file) return last.ctx;
    size_t chosen = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.ctx != nullptr && e.mac_id == id_mac.Id() && e.file == file) return use(i);
      if (e.used < entries_[chosen].used) chosen = i;
    }
    if (!key(entries_[chosen], id_mac, file)) return nullptr;
    return use(chosen);
  }

 private:
  struct Entry {
    uint64_t mac_id = 0;
    FileName file{};
    EVP_CIPHER_CTX* ctx = nullptr;  // keyed for (mac_id, file) when mac_id != 0
    uint64_t used = 0;              // clock_ at the last use; 0: never
  };

  EVP_CIPHER_CTX* use(size_t i) {
    entries_[i].used = ++clock_;
    last_ = i;
    return entries_[i].ctx;
  }

  static bool key(Entry& e, const HmacSha256& id_mac, const FileName& file) {
    e.mac_id = 0;
    if (e.ctx == nullptr && (e.ctx = EVP_CIPHER_CTX_new()) == nullptr) return false;
    std::array<uint8_t, 32> mac = id_mac.Sum(FileKeyInput(file));
    const bool keyed = Aes128Ecb() != nullptr &&
                       EVP_EncryptInit_ex2(e.ctx, Aes128Ecb(), mac.data(), nullptr, nullptr) == 1 &&
                       EVP_CIPHER_CTX_set_padding(e.ctx, 0) == 1;
    OPENSSL_cleanse(mac.data(), mac.size());
    if (!keyed) return false;
    e.mac_id = id_mac.Id();
    e.file = file;
    return true;
  }

  std::array<Entry, 16> entries_{};
  size_t last_ = 0;
  uint64_t clock_ = 0;
};

UUIDText FromFirstBytes(const std::array<uint8_t, 32>& sum) {
  unsigned char first[16];
  std::memcpy(first, sum.data(), sizeof first);
  return UUIDText::FromBytesV4(first);
}

}  // namespace

HmacSha256 EventIdMac(const HmacSha256& mac) { return mac.WithPrefix(kEventIdDomain); }

UUIDText DeriveEventId(const HmacSha256& id_mac, std::string_view source_key) {
  return FromFirstBytes(id_mac.Sum(source_key));
}

UUIDText DeriveEventId(const HmacSha256& id_mac, const collector::LogPosition& position) {
  thread_local FileCiphers ciphers;
  const std::array<unsigned char, 16> block = PositionBlock(position);
  if (EVP_CIPHER_CTX* ctx = ciphers.For(id_mac, position.File)) {
    unsigned char out[16];
    int size = 0;
    if (EVP_EncryptUpdate(ctx, out, &size, block.data(), sizeof block) == 1 && size == sizeof out) {
      return UUIDText::FromBytesV4(out);
    }
  }
  // OpenSSL could not give the cipher (out of memory): an HMAC of the whole
  // position, stable too, though not the id the position has otherwise.
  std::string input = FileKeyInput(position.File);
  input.append(reinterpret_cast<const char*>(block.data()), block.size());
  return FromFirstBytes(id_mac.Sum(input));
}

UUIDText EventIdFor(const HmacSha256& id_mac, const collector::RawEvent& event) {
  if (!event.EventID.empty()) return event.EventID;
  if (!event.SourceKey.empty()) return DeriveEventId(id_mac, event.SourceKey);
  if (event.SourcePosition.Known()) return DeriveEventId(id_mac, event.SourcePosition);
  return UUIDText::New();
}

}  // namespace talvo::hasher
