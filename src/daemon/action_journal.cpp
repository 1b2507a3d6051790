/*
 * Keeps the started actions in a map in memory and mirrors that map to one file. Load replaces the
 * map with what the file holds, so it has to run before the first Begin, or entries made earlier
 * are lost. Begin claims an ID or hands back the earlier entry, and Finish fills in the outcome.
 * Both rewrite the whole file while holding the mutex that guards the map, so saves land in the
 * order of the changes.
 */
#include "daemon/action_journal.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/file.h"
#include "core/log.h"
#include "json/writer.h"

namespace talvo::daemon {

// Malformed text gives the largest instant too. Pruning then keeps the entry, where an early
// instant would drop it and let the action run again.
SysNanos ExpiryInstant(std::string_view expires_at) {
  auto parsed = ParseRFC3339(expires_at);
  return parsed ? parsed->instant : SysNanos::max();
}

ActionJournal::ActionJournal(std::string path, buffer::LineKey key)
    : path_(std::move(path)), key_(std::move(key)) {}

// The parsed instant is not written: Decode derives it again from the expires_at text.
std::string ActionJournal::Encode(const std::map<std::string, JournalEntry>& entries) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& [id, e] : entries) {
    w.BeginObject();
    w.Field("action_id", id);
    w.Field("expires_at", e.expires_at);
    w.Field("status", e.status);
    w.Key("result");
    w.Value(e.result);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// One malformed entry fails the whole list. When an ID occurs twice, the later entry wins; a
// missing "result" reads as null.
Result<std::map<std::string, JournalEntry>> ActionJournal::Decode(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_array()) return Fail("executed actions file does not hold a list");
  std::map<std::string, JournalEntry> entries;
  for (const auto& item : doc) {
    // The is_object test comes first because find works on objects only; an item of another kind
    // counts as lacking the field.
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = item.is_object() ? item.find(key) : item.end();
      if (!item.is_object() || it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto id = text_of("action_id");
    auto expires_at = text_of("expires_at");
    auto status = text_of("status");
    if (!id || !expires_at || !status) return Fail("executed action entry is malformed");
    JournalEntry e{ExpiryInstant(*expires_at), *expires_at, *status, nullptr};
    if (auto it = item.find("result"); it != item.end()) e.result = *it;
    entries[*id] = std::move(e);
  }
  return entries;
}

void ActionJournal::Load(SysNanos now) {
  struct stat st;
  // Only a missing file ends here silently. Other stat errors go on to ReadFile, whose failure is
  // logged.
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return;
  auto content = ReadFile(path_);
  if (!content) {
    log::Warn("failed to load executed actions", {{"error", content.error()}});
    return;
  }
  std::string text = std::move(*content);
  // Encode's output starts with '[', so a file saved while there was no key still loads once there
  // is one; the next save encrypts it.
  bool plain = !text.empty() && text[0] == '[';
  if (!key_.Empty() && !plain) {
    auto decrypted = buffer::DecryptLine(key_, text);
    if (!decrypted) {
      log::Warn("failed to decrypt executed actions", {{"error", decrypted.error()}});
      return;
    }
    text = std::move(*decrypted);
  }
  auto entries = Decode(text);
  if (!entries) {
    log::Warn("failed to parse executed actions file", {{"error", entries.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  entries_ = std::move(*entries);
  pruneLocked(now);
}

// Lookup and insertion share one lock, so of two threads bringing the same ID just one gets
// nullopt. The lookup precedes pruning: an expired entry still in the map counts as a repeat.
std::optional<JournalEntry> ActionJournal::Begin(const std::string& action_id,
                                                 const std::string& expires_at, SysNanos expires,
                                                 SysNanos now) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(action_id); it != entries_.end()) return it->second;
  pruneLocked(now);
  entries_[action_id] = JournalEntry{expires, expires_at, "", nullptr};
  saveLocked();
  return std::nullopt;
}

void ActionJournal::Finish(const std::string& action_id, std::string status,
                           nlohmann::json result) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(action_id);
  // A Begin for another action may have pruned this entry if the run outlasted its expiry; the
  // outcome is then not recorded.
  if (it == entries_.end()) return;
  it->second.status = std::move(status);
  it->second.result = std::move(result);
  saveLocked();
}

size_t ActionJournal::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ActionJournal::pruneLocked(SysNanos now) {
  // An entry expiring exactly at `now` stays: with now = 100, expires 99 goes and 100 is kept.
  std::erase_if(entries_, [&](const auto& item) { return item.second.expires < now; });
}

void ActionJournal::saveLocked() {
  std::string content = Encode(entries_);
  if (!key_.Empty()) {
    auto encrypted = buffer::EncryptLine(key_, content);
    if (!encrypted) {
      log::Warn("failed to encrypt executed actions", {{"error", encrypted.error()}});
      // Returning before the write leaves the previous file in place and keeps unencrypted text
      // off the disk.
      return;
    }
    content = std::move(*encrypted);
  }
  if (auto s = WriteFileAtomic(path_, content, 0600); !s) {
    log::Warn("failed to save executed actions", {{"error", s.error()}});
  }
}

}  // namespace talvo::daemon
