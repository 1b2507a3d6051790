/*
 * Checks the JSON, text and initial loggers by the bytes they write. Apart from the initial
 * logger's test, the tests give a logger the temporary file of a Capture, which must outlive all
 * writes, and compare what Text() reads back, with the changing time stamp cut off or skipped.
 * Tests that replace the process-wide default logger put the old one back before the Capture
 * closes its file. ScopedJournalStream and DeviceInode imitate a service whose output goes to the
 * systemd journal, where lines carry a priority prefix.
 */
#include "core/log.h"
#include "core/journal_stream.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvo {
namespace {

// A FILE* in memory whose contents can be read back.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string Text() {
    // Flushing puts buffered records in the file and rewinding starts the read at its first byte.
    // The loop runs to end of file, so later writes land after the old ones.
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// Everything after the time stamp of a record line.
std::string AfterTime(const std::string& line, std::string_view marker) {
  auto pos = line.find(marker);
  // The marker stays in the result. Without a match the whole line comes back, so a failed
  // comparison shows what was written.
  return pos == std::string::npos ? line : line.substr(pos);
}

TEST(LogTest, JSONFormKeepsFieldOrderAndTypes) {
  Capture cap;
  auto logger = log::NewJSONLogger(cap.file(), log::Level::kInfo);
  // The big value is the largest a uint64_t holds: it would lose digits as a double and turn
  // negative as a signed number. The 90 seconds come out as the text 1m30s, and <, & and > as
  // escapes.
  log::Field fields[] = {{"path", "/etc/a b"},
                         {"count", 3},
                         {"big", uint64_t{18446744073709551615u}},
                         {"ratio", 0.5},
                         {"ok", true},
                         {"backoff", std::chrono::seconds(90)},
                         {"error", Error("read config: boom")},
                         {"html", "<a&b>"}};
  logger->Write(log::Level::kWarn, "collector failed, will restart", fields);
  std::string line = cap.Text();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
  EXPECT_EQ(AfterTime(line, "\"level\""),
            "\"level\":\"WARN\",\"msg\":\"collector failed, will restart\",\"path\":\"/etc/a b\","
            "\"count\":3,\"big\":18446744073709551615,\"ratio\":0.5,\"ok\":true,\"backoff\":\"1m30s\","
            "\"error\":\"read config: boom\",\"html\":\"\\u003ca\\u0026b\\u003e\"}\n");
  auto parsed = nlohmann::json::parse(line);
  std::string time = parsed["time"];
  // RFC 3339 with milliseconds and an offset: 2006-01-02T15:04:05.000Z or +hh:mm.
  ASSERT_GE(time.size(), 24u) << time;
  // Date and time take 19 characters, so the dot is at index 19. The fraction brings the length to
  // 23; Z then makes 24, or an offset such as +01:00 makes 29.
  EXPECT_EQ(time[19], '.');
  EXPECT_TRUE(time.size() == 24 ? time[23] == 'Z' : time.size() == 29) << time;
}

TEST(LogTest, TextFormQuotesOnlyWhenNeeded) {
  Capture cap;
  auto logger = log::NewTextLogger(cap.file(), log::Level::kDebug);
  // A blank, an empty value, a quote, an equals sign, a newline and a byte that is not valid UTF-8
  // each force quotes. The valid two-byte letter in the unicode field does not.
  log::Field fields[] = {{"plain", "abc"},     {"blank", "a b"},     {"empty", ""},
                         {"quote", "say \"hi\""}, {"eq", "a=b"},      {"nl", "x\ny"},
                         {"unicode", "h\xC3\xA9llo"}, {"bad", "\xff"}, {"d", std::chrono::milliseconds(500)},
                         {"n", -7}};
  logger->Write(log::Level::kDebug, "starting talvo-agent", fields);
  std::string line = cap.Text();
  EXPECT_EQ(line.rfind("time=", 0), 0u);
  EXPECT_EQ(AfterTime(line, " level="),
            " level=DEBUG msg=\"starting talvo-agent\" plain=abc blank=\"a b\" empty=\"\" "
            "quote=\"say \\\"hi\\\"\" eq=\"a=b\" nl=\"x\\ny\" unicode=h\xC3\xA9llo bad=\"\\xff\" "
            "d=500ms n=-7\n");
}

TEST(LogTest, LevelsFilter) {
  Capture cap;
  auto logger = log::NewTextLogger(cap.file(), log::Level::kWarn);
  EXPECT_FALSE(logger->Enabled(log::Level::kDebug));
  EXPECT_FALSE(logger->Enabled(log::Level::kInfo));
  EXPECT_TRUE(logger->Enabled(log::Level::kWarn));
  EXPECT_TRUE(logger->Enabled(log::Level::kError));

  auto previous = log::Default();
  log::SetDefault(logger);
  log::Info("hidden");
  log::Debug("hidden too");
  log::Warn("shown", {{"k", 1}});
  log::Error("also shown");
  // Restored before cap is destroyed, since the default logger would otherwise still point at a
  // closed file.
  log::SetDefault(previous);
  std::string text = cap.Text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("level=WARN msg=shown k=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=ERROR msg=\"also shown\"\n"), std::string::npos) << text;
}

TEST(LogTest, InitialLoggerWritesGoStyleLinesOnStderr) {
  testing::internal::CaptureStderr();
  auto logger = log::NewInitialLogger();
  EXPECT_FALSE(logger->Enabled(log::Level::kDebug));
  log::Field fields[] = {{"path", "/tmp/x"}, {"current_mode", "0644"}};
  logger->Write(log::Level::kWarn, "config file has overly permissive permissions", fields);
  std::string line = testing::internal::GetCapturedStderr();
  // 2006/01/02 15:04:05 WARN msg key=value
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
  // The stamp fills indexes 0 to 18, so the rest begins with the blank before the level. This form
  // leaves a message with blanks unquoted, unlike the text logger.
  EXPECT_EQ(line.substr(19),
            " WARN config file has overly permissive permissions path=/tmp/x current_mode=0644\n");
}

// Sets JOURNAL_STREAM for the life of the object and restores it after.
class ScopedJournalStream {
 public:
  explicit ScopedJournalStream(const std::optional<std::string>& value) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old;
    if (value) {
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  ~ScopedJournalStream() {
    if (old_) {
      ::setenv("JOURNAL_STREAM", old_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  // No value means the variable was not set, so the destructor removes it instead of leaving it
  // empty.
  std::optional<std::string> old_;
};

// Builds the device:inode pair in decimal, the form systemd gives JOURNAL_STREAM. A nonzero
// inode_offset gives a well-formed value that names another file; a failed fstat gives an empty
// string.
std::string DeviceInode(std::FILE* f, int inode_offset = 0) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + inode_offset);
}

TEST(LogTest, JournalStreamLinesCarryTheLevelsSyslogPriority) {
  const std::pair<log::Level, const char*> levels[] = {{log::Level::kError, "<3>"},
                                                      {log::Level::kWarn, "<4>"},
                                                      {log::Level::kInfo, "<6>"},
                                                      {log::Level::kDebug, "<7>"}};
  for (bool json : {true, false}) {
    Capture cap;
    // Set before the logger is built, and naming the very file it writes to, which makes that file
    // pass for the journal.
    ScopedJournalStream journal(DeviceInode(cap.file()));
    auto logger = json ? log::NewJSONLogger(cap.file(), log::Level::kDebug)
                       : log::NewTextLogger(cap.file(), log::Level::kDebug);
    for (const auto& [level, prefix] : levels) logger->Write(level, "m", {});
    std::string text = cap.Text();
    size_t start = 0;
    for (const auto& [level, prefix] : levels) {
      const size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << text;
      const std::string line = text.substr(start, end - start);
      EXPECT_EQ(line.rfind(std::string(prefix) + (json ? "{\"time\":" : "time="), 0), 0u) << line;
      EXPECT_NE(line.find(log::LevelName(level)), std::string::npos) << line;
      start = end + 1;
    }
  }
}

TEST(LogTest, OtherStreamsGetBareLines) {
  Capture cap;
  // Unset, empty, wrong inode, no colon, no digits, and the right pair with a stray character
  // after it: none of them may count as a match.
  const std::optional<std::string> cases[] = {std::nullopt, "", DeviceInode(cap.file(), 1), "12", "x:y",
                                              DeviceInode(cap.file()) + "x"};
  for (const auto& value : cases) {
    ScopedJournalStream journal(value);
    EXPECT_FALSE(log::IsJournalStream(::fileno(cap.file()))) << value.value_or("(unset)");
  }
  ScopedJournalStream journal(DeviceInode(cap.file(), 1));
  auto logger = log::NewJSONLogger(cap.file(), log::Level::kInfo);
  logger->Write(log::Level::kError, "m", {});
  EXPECT_EQ(cap.Text().rfind("{\"time\":", 0), 0u);
}

TEST(LogTest, SwappingLoggerWhileLoggingIsSafe) {
  Capture a, b;
  auto la = log::NewJSONLogger(a.file(), log::Level::kInfo);
  auto lb = log::NewJSONLogger(b.file(), log::Level::kInfo);
  auto previous = log::Default();
  log::SetDefault(la);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) log::Info("tick", {{"i", i}});
    });
  }
  for (int i = 0; i < 100; ++i) log::SetDefault(i % 2 ? la : lb);
  // Destroying the jthreads joins them, so no record is still being written when the default is
  // restored and the files are read.
  threads.clear();
  log::SetDefault(previous);
  std::string all = a.Text() + b.Text();
  size_t lines = 0;
  for (size_t pos = 0; (pos = all.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 800u);  // every record whole, on exactly one of the two outputs
  // Two records mixed into one line could keep the newline count right but would fail to parse.
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(nlohmann::json::accept(all.substr(start, end - start)));
  }
}

}  // namespace
}  // namespace talvo
