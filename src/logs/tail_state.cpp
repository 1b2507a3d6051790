#include "logs/tail_state.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file.h"

namespace talvo::logs {
namespace {

// 64-bit FNV-1a: stable across builds and machines, which a state file needs.
uint64_t Fnv1a(const char* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Joins a directory and a file name with one separator and removes duplicate
// separators.
std::string JoinClean(const std::string& dir, const std::string& name) {
  std::string joined = dir + "/" + name;
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<Fingerprint> ReadFingerprint(int fd, uint32_t length) {
  std::array<char, kFingerprintBytes> buf;
  length = std::min(length, kFingerprintBytes);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, buf.data() + got, length - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return Fingerprint{length, Fnv1a(buf.data(), length)};
}

std::optional<Fingerprint> FingerprintOf(int fd, int64_t size) {
  if (size < 0) return std::nullopt;
  return ReadFingerprint(fd, static_cast<uint32_t>(std::min<int64_t>(size, kFingerprintBytes)));
}

std::optional<Fingerprint> FirstLineFingerprint(int fd) {
  std::array<char, kFingerprintBytes> buf;
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const void* nl = std::memchr(buf.data() + got, '\n', static_cast<size_t>(n));
    got += static_cast<size_t>(n);
    if (nl != nullptr) {
      const auto length = static_cast<uint32_t>(static_cast<const char*>(nl) - buf.data() + 1);
      return Fingerprint{length, Fnv1a(buf.data(), length)};
    }
  }
  if (got < buf.size()) return std::nullopt;  // the first line is not complete yet
  return Fingerprint{kFingerprintBytes, Fnv1a(buf.data(), kFingerprintBytes)};
}

bool SameStart(int fd, const Fingerprint& fp) {
  auto now = ReadFingerprint(fd, fp.Length);
  return now && *now == fp;
}

StateFile::StateFile(std::string dir, const std::string& logPath) : dir_(std::move(dir)) {
  if (dir_.empty()) return;
  std::string name = logPath;
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  path_ = JoinClean(dir_, name + ".state");
}

std::optional<tailerState> StateFile::Load() const {
  if (path_.empty()) return std::nullopt;
  auto data = ReadFile(path_);
  if (!data) return std::nullopt;
  try {
    auto doc = nlohmann::json::parse(*data);
    if (!doc.is_object()) return std::nullopt;
    tailerState state;
    if (auto it = doc.find("inode"); it != doc.end()) state.Inode = it->get<uint64_t>();
    if (auto it = doc.find("offset"); it != doc.end()) state.Offset = it->get<int64_t>();
    auto len = doc.find("fingerprint_length");
    auto hash = doc.find("fingerprint");
    if (len != doc.end() && hash != doc.end()) {
      auto text = hash->get<std::string>();
      Fingerprint fp;
      fp.Length = len->get<uint32_t>();
      size_t used = 0;
      fp.Hash = std::stoull(text, &used, 16);
      if (used != text.size() || fp.Length > kFingerprintBytes) return std::nullopt;
      state.Fp = fp;
    }
    return state;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const std::logic_error&) {  // stoull: not a number, or out of range
    return std::nullopt;
  }
}

void StateFile::Save(const tailerState& state) const {
  if (path_.empty()) return;
  // One save at a time in the process: the acknowledgements of a run that
  // ended may still save while the next run of the same log saves too, and
  // both go through the same temporary file.
  static std::mutex saving;
  std::lock_guard lock(saving);
  if (!MakeDirs(dir_, 0750)) return;
  nlohmann::json doc = nlohmann::json::object({{"inode", state.Inode}, {"offset", state.Offset}});
  if (state.Fp) {
    doc["fingerprint_length"] = state.Fp->Length;
    doc["fingerprint"] = fmt::format("{:016x}", state.Fp->Hash);
  }
  // Whole-file replacement through a temporary file: a crash never leaves a
  // half-written state behind.
  (void)WriteFileAtomic(path_, doc.dump(), 0640);
}

}  // namespace talvo::logs
