// Writes a deterministic, realistic Postfix log to standard output:
//   postfix_loggen <lines> [seed]
#include <cstdio>
#include <cstdlib>

#include "postfix_log_gen.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: postfix_loggen <lines> [seed]\n");
    return 2;
  }
  size_t lines = std::strtoull(argv[1], nullptr, 10);
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  talvo::bench::PostfixLogGenerator gen(seed);
  std::string text = gen.Lines(lines);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
