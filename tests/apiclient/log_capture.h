// Captures the records of the process-wide logger while alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

namespace talvo::apiclient::testing {

// A self-contained copy of one log call, so it stays readable after the views passed to Write are
// gone.
struct Record {
  log::Level level;
  std::string msg;
  std::vector<log::Field> fields;

  // Gives the first field with this key, or nullptr. The pointer points into this record's fields,
  // so keep the record alive while using it.
  const log::Value* Get(const std::string& key) const {
    for (const auto& f : fields) {
      if (f.key == key) return &f.value;
    }
    return nullptr;
  }
};

class LogCapture {
 public:
  // previous_ is declared before sink_, so the old logger is saved before the new one goes in.
  // Nested captures must end in reverse order.
  LogCapture() : previous_(log::Default()), sink_(std::make_shared<Sink>()) { log::SetDefault(sink_); }
  ~LogCapture() { log::SetDefault(previous_); }

  std::vector<Record> Records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }
  std::vector<Record> WithMessage(const std::string& msg) const {
    std::vector<Record> out;
    // The loop works on a copy, so the lock isn't held while comparing.
    for (auto& r : Records()) {
      if (r.msg == msg) out.push_back(r);
    }
    return out;
  }

 private:
  struct Sink : log::Logger {
    bool Enabled(log::Level) const override { return true; }
    void Write(log::Level level, std::string_view msg, std::span<const log::Field> fields) override {
      std::lock_guard lock(mu);
      records.push_back(Record{level, std::string(msg), {fields.begin(), fields.end()}});
    }
    mutable std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<log::Logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace talvo::apiclient::testing
