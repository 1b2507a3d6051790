// What the tailer remembers about the file it reads: the inode, the offset of
// the first byte not yet done with, and a fingerprint of the file's first
// bytes. The fingerprint tells a truncate-and-refill apart from growth: the
// same inode with other first bytes holds new content, to be read from its
// start, even when it is already longer than the old offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::logs {

// Bytes at the start of a file that the fingerprint covers, at most.
inline constexpr uint32_t kFingerprintBytes = 1024;

// A hash of the first `Length` bytes of a file. A file shorter than
// kFingerprintBytes is fingerprinted as far as it goes, and the fingerprint
// is extended as the file grows.
struct Fingerprint {
  uint32_t Length = 0;
  uint64_t Hash = 0;
  bool operator==(const Fingerprint&) const = default;
};

// The fingerprint of the first `length` bytes of `fd`; nullopt when the file
// holds fewer bytes or can't be read.
std::optional<Fingerprint> ReadFingerprint(int fd, uint32_t length);

// The fingerprint of as many of the first kFingerprintBytes bytes as the file
// of `size` bytes holds (nullopt when they can't be read).
std::optional<Fingerprint> FingerprintOf(int fd, int64_t size);

// Whether the file still starts with the bytes of `fp`; an unreadable file
// counts as changed.
bool SameStart(int fd, const Fingerprint& fp);

// The fingerprint of the file's first line, its line feed included, or of
// its first kFingerprintBytes bytes when that line is longer; nullopt while
// the file holds neither (or can't be read). Unlike FingerprintOf it stays
// the same while the file only grows, so it names the file's content for as
// long as that content is not replaced.
std::optional<Fingerprint> FirstLineFingerprint(int fd);

// The saved position. A state without fingerprint (written by an older
// agent) has none to check.
struct tailerState {
  uint64_t Inode = 0;
  int64_t Offset = 0;
  std::optional<Fingerprint> Fp;
  bool operator==(const tailerState&) const = default;
};

// The state file of one log path.
class StateFile {
 public:
  StateFile() = default;
  StateFile(std::string dir, const std::string& logPath);

  // "<dir>/<log path with '/' and '\' as '_'>.state"; "" without a directory.
  const std::string& path() const { return path_; }
  // The saved state; nullopt when there is none or it can't be read/decoded.
  std::optional<tailerState> Load() const;
  // Writes {"inode":N,"offset":M,"fingerprint_length":L,"fingerprint":"<16
  // hex digits>"} (mode 0640, directory 0750), replacing the file atomically.
  // Errors are ignored: a bad state file only means starting without it.
  void Save(const tailerState& state) const;

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace talvo::logs
