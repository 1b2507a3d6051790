// Regex: a fixed PCRE2 pattern, compiled once with JIT, searched with match and
// depth limits.
//
// Patterns use Perl syntax with ASCII classes (\d \w \s), no UTF mode: log
// lines are bytes. A search that hits a limit (catastrophic backtracking on an
// adversarial line) counts as "no match", so no input can stall a parser.
//
//   static const Regex kQueue(R"(postfix/\w+\[\d+\]:\s+([0-9A-Za-z]+):\s+(.*))");
//   RegexMatch m;
//   if (kQueue.Search(line, m)) { std::string_view id = m[1]; ... }
//
// A Regex is immutable after construction and may be searched from any number
// of threads at once. Construction aborts the process on an invalid pattern:
// patterns are program constants, so that is a programming error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace talvo::logs {

// Captures of one successful search, as views into the searched subject (valid
// while the subject is). Group 0 is the whole match; a group that took no part
// in the match, or beyond the pattern's groups, is empty.
class RegexMatch {
 public:
  static constexpr size_t kMaxGroups = 16;
  std::string_view operator[](size_t group) const {
    return group < count_ ? groups_[group] : std::string_view();
  }

 private:
  friend class Regex;
  std::array<std::string_view, kMaxGroups> groups_{};
  size_t count_ = 0;  // groups_[count_..] are stale: they read as empty
};

class Regex {
 public:
  // Limits applied to every search: interpreter match() calls and
  // backtracking depth. Far above what any real log line needs.
  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 10'000;

  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Leftmost match anywhere in `subject` (or at its start for a "^" pattern).
  // False when there is no match or a limit was hit.
  bool Search(std::string_view subject, RegexMatch& m) const;
  bool Search(std::string_view subject) const;

  // Number of capture groups of the pattern.
  uint32_t Groups() const { return groups_; }

 private:
  int Run(std::string_view subject) const;

  pcre2_real_code_8* code_ = nullptr;
  bool jit_ = false;  // compiled to machine code: searches take the direct JIT entry
  pcre2_real_match_context_8* mctx_ = nullptr;
  uint32_t groups_ = 0;
};

}  // namespace talvo::logs
