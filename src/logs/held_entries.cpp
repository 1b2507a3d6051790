/*
 * Saves a parser's held entries together with the inode and offset they belong to, and gives them
 * back only to a run that resumes at exactly that pair. The parser itself writes and reads the
 * inner value through saveHeld and loadHeld; HeldEntryReader reads the fields of one such entry
 * with type checks.
 */
#include "logs/held_entries.h"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/log.h"
#include "json/writer.h"
#include "logs/tailer.h"

namespace talvo::logs {

std::string HeldEntriesPath(const std::string& statePath) {
  if (statePath.empty()) return {};
  constexpr std::string_view kSuffix = ".state";
  std::string_view base = statePath;
  if (base.ends_with(kSuffix)) base.remove_suffix(kSuffix.size());
  return std::string(base) + ".held";
}

bool SaveHeldEntries(const std::string& path, const tailerState& state, const LineParser& parser) {
  if (path.empty()) return false;
  std::string doc;
  json::Writer w(doc);
  w.BeginObject();
  w.Key("inode");
  w.Uint(state.Inode);
  w.Field("offset", state.Offset);
  w.Key("held");
  // The partly built document is dropped in this case, and a file that is already absent counts as
  // success.
  if (!parser.saveHeld(w)) {
    // Nothing held: a file left by an earlier stop must not be restored.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  w.EndObject();
  Status st = MakeDirs(watchDirOf(path), 0750);
  if (st) st = WriteFileAtomic(path, doc, 0600);
  if (!st) {
    log::Warn("cannot save held queue entries", {{"path", path}, {"error", st.error()}});
    return false;
  }
  return true;
}

size_t LoadHeldEntries(const std::string& path, const std::optional<tailerState>& state, LineParser& parser) {
  if (path.empty() || !state) return 0;
  auto data = ReadFile(path);
  if (!data) return 0;
  size_t restored = 0;
  try {
    auto doc = nlohmann::json::parse(*data);
    auto inode = doc.find("inode");
    auto offset = doc.find("offset");
    auto held = doc.find("held");
    // Types are checked before get, so a mistyped number is a plain mismatch; a file saved at
    // offset 500 restores nothing into a state at 620.
    if (inode == doc.end() || offset == doc.end() || held == doc.end() || !inode->is_number_unsigned() ||
        !offset->is_number_integer() || inode->get<uint64_t>() != state->Inode ||
        offset->get<int64_t>() != state->Offset) {
      return 0;
    }
    restored = parser.loadHeld(*held);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (restored > 0) {
    log::Info("restored held queue entries", {{"path", path}, {"entries", static_cast<int64_t>(restored)}});
  }
  return restored;
}

// Only a reference is kept, so the JSON entry must outlive the reader.
HeldEntryReader::HeldEntryReader(const nlohmann::json& entry) : entry_(entry), ok_(entry.is_object()) {}

// The first mistyped field clears ok_ for good and later reads return empty, so a caller can read
// all fields and test ok() once.
std::string HeldEntryReader::Text(std::string_view key) {
  if (!ok_) return {};
  auto it = entry_.find(key);
  if (it == entry_.end()) return {};
  if (!it->is_string()) {
    ok_ = false;
    return {};
  }
  return it->get<std::string>();
}

int64_t HeldEntryReader::Int(std::string_view key) {
  if (!ok_) return 0;
  auto it = entry_.find(key);
  if (it == entry_.end()) return 0;
  if (!it->is_number_integer()) {
    ok_ = false;
    return 0;
  }
  return it->get<int64_t>();
}

}  // namespace talvo::logs
