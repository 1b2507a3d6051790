#include "logs/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace talvo::logs {
namespace {

// One match-data block per thread, large enough for every pattern: searches
// allocate nothing.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(RegexMatch::kMaxGroups, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

}  // namespace

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err,
                        &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof(msg));
    std::fprintf(stderr, "invalid built-in pattern %.*s at %zu: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), static_cast<size_t>(offset),
                 reinterpret_cast<const char*>(msg));
    std::abort();
  }
  // Without JIT support the interpreter runs the same pattern, only slower.
  jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups_);
  if (groups_ + 1 > RegexMatch::kMaxGroups) {
    std::fprintf(stderr, "built-in pattern has too many groups\n");
    std::abort();
  }
  mctx_ = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mctx_, kMatchLimit);
  pcre2_set_depth_limit(mctx_, kDepthLimit);
}

Regex::~Regex() {
  pcre2_match_context_free(mctx_);
  pcre2_code_free(code_);
}

int Regex::Run(std::string_view subject) const {
  // A null pointer is not a valid subject even when empty.
  static const char kEmpty[1] = {0};
  const char* data = subject.empty() ? kEmpty : subject.data();
  // pcre2_jit_match skips the argument checks of pcre2_match, which would
  // hand the same search to the same machine code.
  auto* subjectPtr = reinterpret_cast<PCRE2_SPTR>(data);
  if (jit_) return pcre2_jit_match(code_, subjectPtr, subject.size(), 0, 0, ThreadMatchData(), mctx_);
  return pcre2_match(code_, subjectPtr, subject.size(), 0, 0, ThreadMatchData(), mctx_);
}

bool Regex::Search(std::string_view subject, RegexMatch& m) const {
  int rc = Run(subject);
  // rc < 0: no match, or an error such as a match, depth or JIT stack limit;
  // all of them mean "no match" here. rc == 0 cannot happen (the block holds
  // every group).
  if (rc <= 0) return false;
  // Groups from rc on took no part in the match; count_ makes them read as
  // empty without clearing them.
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ThreadMatchData());
  size_t n = static_cast<size_t>(rc);
  for (size_t i = 0; i < n; ++i) {
    if (ov[2 * i] != PCRE2_UNSET) {
      m.groups_[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    } else {
      m.groups_[i] = std::string_view();
    }
  }
  m.count_ = n;
  return true;
}

bool Regex::Search(std::string_view subject) const { return Run(subject) > 0; }

}  // namespace talvo::logs
