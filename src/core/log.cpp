/*
 * Turns log records into single lines and writes them to a stdio stream. Log() copies the default
 * logger's pointer under a mutex, asks it whether the level is enabled, then calls Write, which
 * builds the whole line through the virtual Format before it takes the logger's own mutex to write
 * and flush. JSON values go through the json writer, while the text forms share quoting helpers
 * that rely on a UTF-8 check to choose between copying bytes and escaping them.
 */
#include "core/log.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "core/journal_stream.h"
#include "core/time.h"
#include "json/writer.h"

namespace talvo::log {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not valid UTF-8 (overlong forms and surrogates included).
size_t ValidUTF8At(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  // Only the second byte's range depends on the lead byte. Narrowing it shuts out overlong forms
  // (E0 80, F0 80), surrogates (ED A0) and code points above U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of `s` counts as invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Whether a text value must be quoted in a text line: empty, or holding a
// blank, '"', '=', a control character or bytes that are not valid UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backslash alone does not force quotes: C:\dir is printed as it stands, and backslashes
      // are doubled only inside a quoted value.
      if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
      ++i;
      continue;
    }
    size_t n = ValidUTF8At(s, i);
    if (n == 0) return true;
    // U+0085 and U+00A0 are blanks too.
    if (n == 2 && c == 0xC2 && (static_cast<unsigned char>(s[i + 1]) == 0x85 ||
                                static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      return true;
    }
    i += n;
  }
  return false;
}

// An invalid byte becomes one \xNN and the scan resumes at the very next byte, so the bytes E2 82
// 41 come out as \xe2\x82A.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidUTF8At(s, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendTextValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendTextString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          // Without a precision, to_chars gives the shortest text that reads back as the same
          // double (0.1 stays 0.1), whatever the locale; 64 bytes hold any such text.
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += FormatDuration(x);
        } else if constexpr (std::is_same_v<T, talvo::Error>) {
          AppendTextString(out, x.Message());
        } else {
          // Only the two integer types get here.
          out += fmt::format("{}", x);
        }
      },
      v);
}

void AppendJSONValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::AppendString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          json::AppendDouble(out, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          json::AppendInt(out, x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          json::AppendUint(out, x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          json::AppendString(out, FormatDuration(x));
        } else {
          // Only Error gets here; a new alternative in Value needs its own branch above unless it
          // has a Message().
          json::AppendString(out, x.Message());
        }
      },
      v);
}

// Shared by the three forms: level filter, the journal's priority prefix and
// one locked write per record.
class LineLogger : public Logger {
 public:
  // The journal check runs once, so redirecting the descriptor later does not change the
  // prefixing.
  LineLogger(std::FILE* out, Level min_level)
      : out_(out), min_level_(min_level), journal_(IsJournalStream(::fileno(out))) {}
  bool Enabled(Level level) const override { return level >= min_level_; }
  void Write(Level level, std::string_view msg, std::span<const Field> fields) override {
    std::string line;
    line.reserve(128);
    // Added before Format so that it stays at the very start of the line, ahead even of the JSON
    // brace.
    if (journal_) line += JournalPriorityPrefix(level);
    Format(line, level, msg, fields);
    line.push_back('\n');
    // The line is complete by now, so the lock covers output only and a slow Format does not hold
    // up other threads. The flush sends each record out at once.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 protected:
  // Appends to `line`, which may already hold the prefix, and adds no newline because Write does.
  // Runs without the lock, possibly in several threads at once.
  virtual void Format(std::string& line, Level level, std::string_view msg,
                      std::span<const Field> fields) = 0;

 private:
  std::FILE* out_;
  Level min_level_;
  bool journal_;
  std::mutex mu_;
};

class JSONLogger final : public LineLogger {
 public:
  using LineLogger::LineLogger;

 protected:
  void Format(std::string& line, Level level, std::string_view msg,
              std::span<const Field> fields) override {
    line += "{\"time\":";
    json::AppendString(line, FormatRFC3339Millis(Now()));
    line += ",\"level\":";
    json::AppendString(line, LevelName(level));
    line += ",\"msg\":";
    json::AppendString(line, msg);
    for (const Field& f : fields) {
      line.push_back(',');
      json::AppendString(line, f.key);
      line.push_back(':');
      AppendJSONValue(line, f.value);
    }
    line.push_back('}');
  }
};

void AppendTextFields(std::string& line, std::span<const Field> fields) {
  for (const Field& f : fields) {
    line.push_back(' ');
    AppendTextString(line, f.key);
    line.push_back('=');
    AppendTextValue(line, f.value);
  }
}

class TextLogger final : public LineLogger {
 public:
  using LineLogger::LineLogger;

 protected:
  void Format(std::string& line, Level level, std::string_view msg,
              std::span<const Field> fields) override {
    line += "time=";
    line += FormatRFC3339Millis(Now());
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    AppendTextString(line, msg);
    AppendTextFields(line, fields);
  }
};

// "2006/01/02 15:04:05 INFO msg key=value" in local time.
class InitialLogger final : public LineLogger {
 public:
  InitialLogger() : LineLogger(stderr, Level::kInfo) {}

 protected:
  void Format(std::string& line, Level level, std::string_view msg,
              std::span<const Field> fields) override {
    // The slices rely on the fixed RFC 3339 offsets: "2024-03-09T07:05:01..." gives "2024/03/09
    // 07:05:01 ".
    std::string stamp = FormatRFC3339(Now());  // 2006-01-02T15:04:05...
    line += stamp.substr(0, 4) + "/" + stamp.substr(5, 2) + "/" + stamp.substr(8, 2) + " " +
            stamp.substr(11, 8) + " ";
    line += LevelName(level);
    line.push_back(' ');
    line += msg;
    AppendTextFields(line, fields);
  }
};

std::mutex g_default_mu;
// Built on first use, so a log call during another file's static initialisation still finds a
// logger. Callers must hold g_default_mu while they use the returned reference.
std::shared_ptr<Logger>& DefaultSlot() {
  static std::shared_ptr<Logger> slot = NewInitialLogger();
  return slot;
}

}  // namespace

std::shared_ptr<Logger> NewJSONLogger(std::FILE* out, Level min_level) {
  return std::make_shared<JSONLogger>(out, min_level);
}

std::shared_ptr<Logger> NewTextLogger(std::FILE* out, Level min_level) {
  return std::make_shared<TextLogger>(out, min_level);
}

std::shared_ptr<Logger> NewInitialLogger() { return std::make_shared<InitialLogger>(); }

// A null logger is accepted and silences Log(), which checks for it.
void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(logger);
}

// Returns a copy of the pointer, so a logger replaced in the middle of a Write lives until that
// Write is done.
std::shared_ptr<Logger> Default() {
  std::lock_guard lock(g_default_mu);
  return DefaultSlot();
}

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  std::shared_ptr<Logger> logger = Default();
  // Write does not filter by level itself, so this check has to come first.
  if (!logger || !logger->Enabled(level)) return;
  logger->Write(level, msg, std::span<const Field>(fields.begin(), fields.size()));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace talvo::log
