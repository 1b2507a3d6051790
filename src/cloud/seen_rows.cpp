/*
 * Keeps delivered rows as digests mapped to each row's second, and turns that map into bytes and
 * back. Prune drops rows by date, then by count, and recounts future_, which Add only raises; rows
 * whose time has come therefore weigh on the future bound until the next Prune.
 */
#include "cloud/seen_rows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

namespace talvo::cloud {

RowDigest DigestOf(std::string_view source_key) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(source_key.data(), source_key.size(), full, &len, EVP_sha256(), nullptr);
  RowDigest d{};
  std::memcpy(d.data(), full, d.size());
  return d;
}

size_t SeenRows::DigestHash::operator()(const RowDigest& d) const {
  // SHA-256 output is already evenly spread, so its leading bytes serve as the hash without
  // further mixing.
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool SeenRows::Add(const RowDigest& id, int64_t second, int64_t now_second) {
  const bool future = second > now_second;
  // An identity already held is accepted even at the bound, as it takes no new space.
  if (future && future_ >= kMaxFutureRows && !rows_.contains(id)) return false;
  // A repeated identity keeps its first date and is not counted in future_ again.
  auto [it, inserted] = rows_.try_emplace(id, second);
  if (inserted && future) ++future_;
  return true;
}

size_t SeenRows::Prune(int64_t floor_second, int64_t now_second) {
  std::erase_if(rows_, [&](const auto& entry) { return entry.second < floor_second; });
  size_t forgotten = 0;
  if (rows_.size() > kMaxSeenRows) {
    std::vector<int64_t> seconds;
    seconds.reserve(rows_.size());
    for (const auto& [id, second] : rows_) seconds.push_back(second);
    const size_t excess = rows_.size() - kMaxSeenRows;
    std::nth_element(seconds.begin(), seconds.begin() + static_cast<ptrdiff_t>(excess), seconds.end());
    // With 3 rows in excess, seconds[3] is the fourth oldest date, so at most 3 rows are older and
    // go. Ties at the cut can leave the map above the bound.
    const int64_t cut = seconds[excess];  // rows older than this go; ties are kept
    size_t before = rows_.size();
    std::erase_if(rows_, [&](const auto& entry) { return entry.second < cut; });
    forgotten = before - rows_.size();
  }
  future_ = static_cast<size_t>(
      std::count_if(rows_.begin(), rows_.end(), [&](const auto& entry) { return entry.second > now_second; }));
  return forgotten;
}

std::string SeenRows::Encode() const {
  std::string out;
  out.reserve(rows_.size() * 24);
  for (const auto& [id, second] : rows_) {
    out.append(reinterpret_cast<const char*>(id.data()), id.size());
    // The unsigned form gives the shifts plain bit patterns, also for dates before 1970; second
    // 258 ends in the bytes 01 02.
    auto u = static_cast<uint64_t>(second);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
  }
  return out;
}

Result<SeenRows> SeenRows::Decode(std::string_view bytes, int64_t now_second) {
  if (bytes.size() % 24 != 0) return Fail("seen rows: length is not a multiple of 24");
  // Checked before the reserve, so the input's length cannot ask for more memory than the bound
  // allows.
  if (bytes.size() / 24 > kMaxSeenRows) return Fail("seen rows: more than the bound");
  SeenRows seen;
  seen.rows_.reserve(bytes.size() / 24);
  for (size_t at = 0; at < bytes.size(); at += 24) {
    RowDigest id;
    std::memcpy(id.data(), bytes.data() + at, id.size());
    uint64_t u = 0;
    for (size_t i = 16; i < 24; ++i) u = (u << 8) | static_cast<uint8_t>(bytes[at + i]);
    seen.Add(id, static_cast<int64_t>(u), now_second);
  }
  return seen;
}

}  // namespace talvo::cloud
