// Console questions shared by the operator commands.
#pragma once

#include <cstdio>
#include <string>

namespace talvo::cli {

// Writes "label [default]: " (or "label: " without a default) to `out`, reads
// one line (up to 64 KiB) from `in` and returns it without surrounding white
// space; the default when the answer is empty, input has ended or the line
// can't be read.
std::string PromptInput(const std::string& label, const std::string& default_value, std::FILE* in = stdin,
                        std::FILE* out = stdout);

// Writes "question [y/N]: " and reads one line; true exactly for "y" or "yes"
// in any letter case, surrounding white space ignored.
bool Confirm(const std::string& question, std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace talvo::cli
