// The process-wide structured logger.
//
// A record is a level, a message and ordered key-value pairs:
//
//   log::Info("batch sent", {{"count", n}, {"duration", elapsed}});
//   log::Warn("collector failed, will restart", {{"error", err}, {"backoff", d}});
//
// Two output forms (JSON lines and key=value text lines) write one line per
// record; the logger in use can be replaced at any time from any thread
// (SetDefault) and the change applies to every later record at once.
// Secrets never go into a record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/duration.h"
#include "core/error.h"

namespace talvo::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// A value of a record: text, integer, float, bool, duration or error.
// Durations print as in the configuration file ("1m30s") in both forms;
// errors print as their message.
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Error>;

struct Field {
  std::string key;
  Value value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Field(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  Field(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  Field(std::string k, unsigned v) : key(std::move(k)), value(uint64_t{v}) {}
  Field(std::string k, unsigned long v) : key(std::move(k)), value(uint64_t{v}) {}
  Field(std::string k, unsigned long long v) : key(std::move(k)), value(uint64_t{v}) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, Duration v) : key(std::move(k)), value(v) {}
  Field(std::string k, const Error& v) : key(std::move(k)), value(v) {}
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes one record (already filtered by Enabled). Thread-safe.
  virtual void Write(Level level, std::string_view msg, std::span<const Field> fields) = 0;
};

// {"time":"<RFC 3339 with milliseconds and offset>","level":"INFO","msg":"...",<fields>}
std::shared_ptr<Logger> NewJSONLogger(std::FILE* out, Level min_level);
// time=<...> level=INFO msg="..." key=value ... (values with blanks, quotes,
// '=' or control characters are double-quoted with escapes)
std::shared_ptr<Logger> NewTextLogger(std::FILE* out, Level min_level);

// The logger a process starts with, before any set-up: text lines on standard
// error at info level.
std::shared_ptr<Logger> NewInitialLogger();

void SetDefault(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Default();

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
inline void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::kDebug, msg, fields); }
inline void Info(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::kInfo, msg, fields); }
inline void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::kWarn, msg, fields); }
inline void Error(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::kError, msg, fields); }

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

}  // namespace talvo::log
