/*
 * Asks a question on one stream and reads a single line of answer from another. Both questions
 * flush the prompt before they block on the read, and both treat a line that can't be read as no
 * answer: PromptInput falls back to its default, Confirm to a refusal.
 */
#include "cli/prompt.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "detect/text.h"

namespace talvo::cli {
namespace {

constexpr size_t kMaxLine = 64 << 10;

// One line without its line end; nullopt at the end of input, on a read
// error and for a line longer than kMaxLine.
std::optional<std::string> readLine(std::FILE* in) {
  char* data = nullptr;
  size_t capacity = 0;
  ssize_t n = ::getline(&data, &capacity, in);
  std::optional<std::string> line;
  if (n >= 0) line.emplace(data, static_cast<size_t>(n));
  // getline may have allocated the buffer even when it fails, so it is freed before the result is
  // looked at.
  std::free(data);
  if (!line) return std::nullopt;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  // Measured without the line end. The long line has already been consumed, so the next question
  // reads the line after it.
  if (line->size() > kMaxLine) return std::nullopt;
  return line;
}

}  // namespace

std::string PromptInput(const std::string& label, const std::string& default_value, std::FILE* in,
                        std::FILE* out) {
  if (default_value.empty()) {
    fmt::print(out, "{}: ", label);
  } else {
    fmt::print(out, "{} [{}]: ", label, default_value);
  }
  std::fflush(out);
  std::optional<std::string> line = readLine(in);
  if (!line) return default_value;
  std::string answer = detect::TrimSpace(*line);
  return answer.empty() ? default_value : answer;
}

bool Confirm(const std::string& question, std::FILE* in, std::FILE* out) {
  fmt::print(out, "{} [y/N]: ", question);
  std::fflush(out);
  std::optional<std::string> line = readLine(in);
  if (!line) return false;
  std::string answer = detect::AsciiLower(detect::TrimSpace(*line));
  return answer == "y" || answer == "yes";
}

}  // namespace talvo::cli
