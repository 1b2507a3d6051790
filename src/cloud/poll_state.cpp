/*
 * Turns a poller's position into one JSON text and back, and holds each new text until the events
 * behind it are done with. EncodePollState writes the members ReadState demands, so the two must
 * change together. LoadPollState compares version and owner first and hands only a matching
 * document to ReadState. StateCommitter never looks inside a text: under one mutex it compares
 * running totals of events sent and acknowledged, and writes a text once the acknowledged total
 * reaches the one stored with it.
 */
#include "cloud/poll_state.h"

#include <cstdio>
#include <sys/stat.h>

#include <openssl/evp.h>

#include "core/codec.h"
#include "core/file.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "json/writer.h"

namespace talvo::cloud {
namespace {

// Times in a state file may run this far ahead of the clock that reads it
// (a clock set back a little); later ones make the file unusable.
constexpr Duration kStateClockSkew = std::chrono::minutes(10);

// Eight of the digest's 32 bytes give 16 hex digits, so the account's part of the file name has a
// fixed length and takes no character, such as a slash, from the account itself.
std::string AccountDigest(std::string_view account) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(account.data(), account.size(), full, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(full), 8));
}

void WriteWindow(json::Writer& w, const Window& win) {
  w.BeginObject();
  w.Field("start", FormatRFC3339(win.start.UTC()));
  w.Field("end", FormatRFC3339(win.end.UTC()));
  w.Field("page", win.page);
  w.Field("catch_up", win.catch_up);
  w.EndObject();
}

// Why the document cannot be a state; the state otherwise.
Result<LoadedPollState> ReadState(const nlohmann::json& doc, Time now) {
  auto text = [&](const nlohmann::json& obj, const char* key) -> Result<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return Failf("\"{}\" is missing or not a text", key);
    return it->get<std::string>();
  };
  // The limit itself still passes: read at 12:00, a time of 12:10:00 is accepted and 12:10:01 is
  // refused.
  auto time = [&](const nlohmann::json& obj, const char* key) -> Result<Time> {
    auto t = text(obj, key);
    if (!t) return Fail(t.error());
    auto parsed = ParseRFC3339(*t);
    if (!parsed) return Failf("\"{}\" is not a time", key);
    if (parsed->instant > now.instant + kStateClockSkew) return Failf("\"{}\" lies in the future", key);
    return parsed->UTC();
  };
  LoadedPollState state;
  auto origin = time(doc, "origin");
  if (!origin) return Fail(origin.error());
  auto watermark = time(doc, "watermark");
  if (!watermark) return Fail(watermark.error());
  state.window.origin = *origin;
  state.window.watermark = *watermark;
  auto open = doc.find("open");
  // Null says that no window was open; a missing member means a damaged document, so it fails.
  if (open == doc.end()) return Fail("\"open\" is missing");
  if (!open->is_null()) {
    if (!open->is_object()) return Fail("\"open\" is not an object");
    Window w;
    auto start = time(*open, "start");
    if (!start) return Wrapped("open", start.error());
    auto end = time(*open, "end");
    if (!end) return Wrapped("open", end.error());
    auto page = text(*open, "page");
    if (!page) return Wrapped("open", page.error());
    auto catch_up = open->find("catch_up");
    if (catch_up == open->end() || !catch_up->is_boolean()) return Fail("open: \"catch_up\" is missing");
    w.start = *start;
    w.end = *end;
    w.page = *page;
    w.catch_up = catch_up->get<bool>();
    // A window whose start equals its end passes.
    if (w.end < w.start) return Fail("open: ends before it starts");
    state.window.open = std::move(w);
  }
  auto seen_text = text(doc, "seen");
  if (!seen_text) return Fail(seen_text.error());
  auto seen_bytes = Base64Decode(*seen_text);
  if (!seen_bytes) return Wrapped("seen", seen_bytes.error());
  auto seen = SeenRows::Decode(*seen_bytes, now.UnixSeconds());
  if (!seen) return Fail(seen.error());
  state.window.seen = std::move(*seen);
  auto held = doc.find("held");
  // Only the list itself is checked here; its records are handed on as they are.
  if (held == doc.end() || !held->is_array()) return Fail("\"held\" is missing or not a list");
  state.held = *held;
  return state;
}

}  // namespace

std::string PollStatePath(const std::string& dir, const PollStateOwner& owner) {
  // The empty path carries "keep no state" onwards: LoadPollState returns nullopt for it and
  // writeReady writes nothing.
  if (dir.empty()) return "";
  return dir + "/" + owner.collector + "-" + AccountDigest(owner.account) + ".state";
}

std::string EncodePollState(const PollStateOwner& owner, const PollWindowState& state, const nlohmann::json& held,
                            Time saved_at) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Field("version", kPollStateVersion);
  w.Field("collector", owner.collector);
  w.Field("account", owner.account);
  w.Field("saved", FormatRFC3339(saved_at.UTC()));
  w.Field("origin", FormatRFC3339(state.origin.UTC()));
  w.Field("watermark", FormatRFC3339(state.watermark.UTC()));
  // Written as null when no window is open, not left out, because ReadState refuses a document
  // without it.
  w.Key("open");
  if (state.open) {
    WriteWindow(w, *state.open);
  } else {
    w.Null();
  }
  w.Field("seen", Base64Encode(state.seen.Encode()));
  w.Key("held");
  // Anything but an array is saved as an empty list; ReadState would otherwise refuse the whole
  // file later.
  w.Value(held.is_array() ? held : nlohmann::json::array());
  w.EndObject();
  out.push_back('\n');
  return out;
}

std::optional<LoadedPollState> LoadPollState(const std::string& path, const PollStateOwner& owner, Time now) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // missing: a first start
  const std::string type = owner.collector;
  // Frees `path`, so the next state written there does not overwrite the unreadable file, and
  // returns nullopt for the caller to pass on. If the rename fails, the file stays where it is and
  // the log shows an empty "aside".
  auto set_aside = [&](const Error& why) {
    std::string aside = path + ".corrupt-" + std::to_string(now.UnixSeconds());
    if (::rename(path.c_str(), aside.c_str()) != 0) aside = "";
    log::Warn(type + " state file unreadable, kept aside, starting afresh",
              {{"path", path}, {"aside", aside}, {"error", why}});
    return std::nullopt;
  };
  auto data = ReadFile(path);
  if (!data) return set_aside(data.error());
  auto doc = ReadJson(*data, JsonLimits{.max_bytes = kMaxPollStateBytes, .max_depth = 16,
                                        .max_values = 4'000'000});
  if (!doc) return set_aside(doc.error());
  if (!doc->is_object()) return set_aside(Error("not a JSON object"));
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_integer()) return set_aside(Error("\"version\" is missing"));
  auto member_text = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Tested before ReadState, so that another version's layout is not taken for damage and renamed.
  // The file stays in place until a new state replaces it.
  if (version->get<int64_t>() != kPollStateVersion || member_text("collector") != owner.collector ||
      member_text("account") != owner.account) {
    log::Warn(type + " state file of another version or account, not used",
              {{"path", path}, {"version", version->get<int64_t>()}});
    return std::nullopt;
  }
  auto state = ReadState(*doc, now);
  if (!state) return set_aside(state.error());
  return std::move(*state);
}

// Each state is stored with the total sent up to it. Submits of 5, 3 and 4 events with nothing
// acknowledged leave totals 5 and 8, then 5 and 12. Replacing only the newest keeps the front
// within reach of the acknowledgements; if the front moved as well, steady submits could put off
// writing for ever.
void StateCommitter::Submit(uint64_t events, std::string text) {
  std::lock_guard lock(mu_);
  sent_ += events;
  if (waiting_.size() >= 2) {
    waiting_.back() = {sent_, std::move(text)};
  } else {
    waiting_.emplace_back(sent_, std::move(text));
  }
  writeReady();
}

// Only the totals are compared, so acknowledgements may come before the Submit that counts their
// events; that Submit then writes at once.
void StateCommitter::Acknowledge(uint64_t count) {
  std::lock_guard lock(mu_);
  acked_ += count;
  writeReady();
}

size_t StateCommitter::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

// Takes out every state whose total is reached and writes just the last, which supersedes the
// others. Writing under the mutex keeps an older state from landing after a newer one.
void StateCommitter::writeReady() {
  std::optional<std::string> ready;
  while (!waiting_.empty() && waiting_.front().first <= acked_) {
    ready = std::move(waiting_.front().second);
    waiting_.pop_front();
  }
  if (!ready || path_.empty()) return;
  // A state that fails to be written is not queued again; the next one is complete in itself and
  // makes up for it.
  if (auto st = WriteFileAtomic(path_, *ready, 0600); !st) {
    log::Warn("cloud state file not written", {{"path", path_}, {"error", st.error()}});
  }
}

}  // namespace talvo::cloud
