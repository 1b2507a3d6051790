// The Postfix parser's cost in instructions, for callgrind: parses the
// generator's lines (seed 42, as BM_PostfixParseLine) a given number of
// passes inside ParseAll, and nothing else there. Instruction counts do not
// move with the machine's load, where timings on a shared machine do:
//
//   valgrind --tool=callgrind --toggle-collect='ParseAll*' build/release/bench/talvo_bench_postfix_ir [passes]
//
// (passes: default 2).
//
// "Collected" divided by the lines parsed (printed) is the cost per line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logs/postfix.h"
#include "postfix_log_gen.h"

// Not inlined: callgrind collects from its entry to its return.
__attribute__((noinline)) size_t ParseAll(talvo::logs::postfixParser& parser, const std::vector<std::string>& lines,
                                          int passes) {
  std::vector<talvo::collector::RawEvent> out;
  size_t events = 0;
  for (int p = 0; p < passes; ++p) {
    for (const std::string& line : lines) {
      parser.parseLineInto(line, {}, out);
      if (out.size() >= 512) {
        events += out.size();
        out.clear();
      }
    }
  }
  return events + out.size();
}

int main(int argc, char** argv) {
  int passes = argc > 1 ? std::atoi(argv[1]) : 2;
  std::vector<std::string> lines = talvo::bench::SplitLines(talvo::bench::PostfixLogGenerator(42).Lines(200'000));
  talvo::logs::postfixParser parser;
  size_t events = ParseAll(parser, lines, passes);
  std::printf("lines=%zu events=%zu held=%zu\n", lines.size() * static_cast<size_t>(passes), events,
              parser.pendingCount());
  return 0;
}
