// Which hosting account and script directory submitted a message on cPanel.
//
// cPanel's Exim log selector (+arguments) makes every Exim process that is
// started as a program (sendmail -t from PHP's mail(), a cron job, a CLI
// script) write its working directory and arguments first:
//
//   2026-12-18 10:00:00 [4711] cwd=/home/acct1/public_html/wp-content/plugins/x 3 args: /usr/sbin/sendmail -t -i
//   2026-12-18 10:00:00 [4711] 1tNxAb-00000000Ab1-Cd3x <= acct1@shop.example U=acct1 P=local S=1234 ...
//
// With +pid both lines carry the process id after the time and are joined by
// it (other processes' lines may come between); without it the cwd= line is
// the one directly before the arrival, in the same second. A cwd= line under
// /home/<account>/ (or /home2/, /home3/, ...) names the account; other
// directories (the queue runners' /var/spool/exim, /root) name none and are
// not used. An account is never taken from another process's cwd= line: a
// line with a process id is used only by an arrival with the same id, and an
// arrival whose U= is a hosting account other than the directory's is not
// attributed to it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvo::logs {

struct EximCwd {
  std::string account;  // the <account> of /home/<account>/...
  std::string dir;      // the whole working directory
};

// The directory of a "cwd=<dir> <n> args: ..." line (up to " <n> args:" when
// present, else to the first space), with its account; nullopt when the line
// has no cwd= or the directory is not under a home directory, or the account
// name is not a plain user name (letters, digits, "_", ".", "-"; at most 32).
std::optional<EximCwd> ParseEximCwd(std::string_view line);

// True for a user name that is a hosting account: a plain user name that is
// not a system or service user (root, nobody, mailnull, exim, cPanel's own
// users, ...) and, when this machine knows it, has a uid of 500 or more.
bool IsHostingAccount(std::string_view user);

class EximCwdTracker {
 public:
  // `isHostingAccount` replaces IsHostingAccount (tests).
  explicit EximCwdTracker(std::function<bool(std::string_view)> isHostingAccount = nullptr);

  // Called for every line, in order, before it is used: `pid` is the line's
  // process id ("" when none), `second` its time text.
  void LineStarts();
  // A line without a message id: remembered when it is a cwd= line.
  void Observe(std::string_view line, std::string_view pid, std::string_view second);
  // An arrival line of process `pid` ("" when none) at `second`, submitted by
  // `user` (its U=, possibly ""): the working directory of the same process,
  // taken (used once).
  std::optional<EximCwd> TakeFor(std::string_view pid, std::string_view second, std::string_view user);

  // The account of `user` when it is a hosting account, cached.
  bool HostingAccount(std::string_view user);

 private:
  static constexpr size_t kMaxByPid = 64;
  static constexpr size_t kMaxCachedUsers = 256;
  struct ByPid {
    std::string pid;
    EximCwd cwd;
  };
  std::deque<ByPid> byPid_;  // oldest first
  // The last line, when it was a cwd= line without a process id.
  std::optional<EximCwd> previous_;
  std::string previousSecond_;
  uint64_t line_ = 0;
  uint64_t previousLine_ = 0;
  std::function<bool(std::string_view)> isHostingAccount_;
  std::unordered_map<std::string, bool> accountCache_;
};

}  // namespace talvo::logs
