/*
 * Finds the hosting account and working directory behind a locally submitted message. ParseEximCwd
 * turns a log line into an account and a directory; EximCwdTracker keeps such results until an
 * arrival claims one through TakeFor, by process id or, without ids, from the line directly
 * before. LineStarts must run once per line ahead of Observe and TakeFor, since adjacency is
 * judged by its counter. A result is handed out at most once, and HostingAccount vetoes a pairing
 * whose user is a different hosting account.
 */
#include "logs/exim_cwd.h"

#include <pwd.h>

#include <array>
#include <vector>

namespace talvo::logs {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsPlainUserName(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] == '-' || s[0] == '.') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Users that run services, never hosting accounts.
constexpr std::array<std::string_view, 24> kSystemUsers = {
    "root",    "nobody",   "mailnull", "exim",     "Debian-exim", "mail",    "mailman", "postfix",
    "dovecot", "dovenull", "www-data", "apache",   "nginx",       "daemon",  "bin",     "sys",
    "named",   "mysql",    "postgres", "nscd",     "systemd-network", "_apt", "clamav", "spamd"};

bool IsSystemUserName(std::string_view user) {
  for (std::string_view s : kSystemUsers) {
    if (user == s) return true;
  }
  // cPanel's own service users (cpanelphpmyadmin, cpanelroundcube, ...) and
  // its session users (cpses_...).
  return user.starts_with("cpanel") || user.starts_with("cpses_");
}

}  // namespace

std::optional<EximCwd> ParseEximCwd(std::string_view line) {
  constexpr std::string_view kMark = "cwd=";
  size_t at = line.find(kMark);
  if (at == std::string_view::npos || (at > 0 && line[at - 1] != ' ')) return std::nullopt;
  std::string_view rest = line.substr(at + kMark.size());
  // The directory ends where " <n> args:" begins; without that, at the
  // first space.
  size_t end = std::string_view::npos;
  // A directory may contain spaces, even " args:" itself, so only an " args:" preceded by a space
  // and digits ends it: "/home/a/my dir 3 args: x" yields "/home/a/my dir".
  for (size_t args = rest.find(" args:"); args != std::string_view::npos; args = rest.find(" args:", args + 1)) {
    size_t d = args;
    while (d > 0 && IsDigit(rest[d - 1])) --d;
    if (d < args && d > 0 && rest[d - 1] == ' ') {
      end = d - 1;
      break;
    }
  }
  if (end == std::string_view::npos) end = rest.find(' ');
  std::string_view dir = rest.substr(0, end);
  // /home/<account>, /home2/<account>/...
  if (!dir.starts_with("/home")) return std::nullopt;
  size_t p = 5;
  while (p < dir.size() && IsDigit(dir[p])) ++p;
  // Digits after "/home" are skipped, then a slash is required: "/home2/acct1/www" stops at index
  // 6 and gives "acct1", while "/homework/x" is refused at index 5.
  if (p >= dir.size() || dir[p] != '/') return std::nullopt;
  std::string_view account = dir.substr(p + 1);
  account = account.substr(0, account.find('/'));
  if (!IsPlainUserName(account)) return std::nullopt;
  return EximCwd{std::string(account), std::string(dir)};
}

bool IsHostingAccount(std::string_view user) {
  if (!IsPlainUserName(user) || IsSystemUserName(user)) return false;
  std::string name(user);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_uid >= 500;
  }
  // A name the lookup does not find is accepted, so an account absent from the local user database
  // still counts.
  return true;
}

EximCwdTracker::EximCwdTracker(std::function<bool(std::string_view)> isHostingAccount)
    : isHostingAccount_(std::move(isHostingAccount)) {}

void EximCwdTracker::LineStarts() { ++line_; }

void EximCwdTracker::Observe(std::string_view line, std::string_view pid, std::string_view second) {
  if (line.find("cwd=") == std::string_view::npos) return;
  std::optional<EximCwd> cwd = ParseEximCwd(line);
  if (!cwd) return;
  if (!pid.empty()) {
    if (byPid_.size() >= kMaxByPid) byPid_.pop_front();
    byPid_.push_back({std::string(pid), std::move(*cwd)});
    return;
  }
  previous_ = std::move(cwd);
  previousSecond_ = std::string(second);
  previousLine_ = line_;
}

std::optional<EximCwd> EximCwdTracker::TakeFor(std::string_view pid, std::string_view second,
                                               std::string_view user) {
  std::optional<EximCwd> cwd;
  if (!pid.empty()) {
    // The newest line of the process.
    for (auto it = byPid_.rbegin(); it != byPid_.rend(); ++it) {
      if (it->pid == pid) {
        cwd = std::move(it->cwd);
        // A reverse iterator's base() points one past its element, so stepping once first makes
        // erase hit the matched entry itself.
        byPid_.erase(std::next(it).base());
        break;
      }
    }
  } else if (previous_ && previousLine_ + 1 == line_ && previousSecond_ == second) {
    // A cwd= line stored at count 7 serves only an arrival at count 8 with the same time text; a
    // line between them breaks the pair.
    cwd = std::move(previous_);
    previous_.reset();
  }
  // By here the entry is already consumed, so a refusal below discards it rather than leaving it
  // for a later arrival.
  if (!cwd) return std::nullopt;
  // A hosting account that submitted it from another account's directory:
  // the lines are not one process's.
  if (!user.empty() && user != cwd->account && HostingAccount(user)) return std::nullopt;
  return cwd;
}

bool EximCwdTracker::HostingAccount(std::string_view user) {
  if (user.empty()) return false;
  auto it = accountCache_.find(std::string(user));
  if (it != accountCache_.end()) return it->second;
  bool hosting = isHostingAccount_ ? isHostingAccount_(user) : IsHostingAccount(user);
  if (accountCache_.size() >= kMaxCachedUsers) accountCache_.clear();
  accountCache_.emplace(std::string(user), hosting);
  return hosting;
}

}  // namespace talvo::logs
