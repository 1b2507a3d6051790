// Any parameter text that passes the checks, rendered into a command line,
// must stay one literal shell word: no special character of the shell outside
// quotes, no unquoted blank, and the word reads back as the value itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "executor/render.h"
#include "executor/sanitize.h"

namespace {

using talvo::executor::kForbiddenChars;

// Splits a command line into words the way a POSIX shell reads single quotes
// and blanks; aborts on anything else the shell would interpret.
std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) std::abort();  // unbalanced quote
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (c == '\0' || kForbiddenChars.find(c) != std::string_view::npos) std::abort();
    word += c;
  }
  if (in_word) words.push_back(word);
  return words;
}

void CheckValue(const std::string& name, const std::string& value) {
  if (!talvo::executor::sanitizeParam(name, value)) return;
  for (char c : value) {
    if (c == '\0' || kForbiddenChars.find(c) != std::string_view::npos) std::abort();
  }
  auto line = talvo::executor::renderTemplate("cmd {{.p}} tail", {{"p", value}});
  if (!line) std::abort();
  std::vector<std::string> words = SplitWords(*line);
  if (words.size() != 3 || words[0] != "cmd" || words[1] != value || words[2] != "tail") {
    std::abort();
  }
  // Inside the template's own single quotes it is the same one word.
  line = talvo::executor::renderTemplate("cmd 'x={{.p}}' tail", {{"p", value}});
  if (!line) std::abort();
  words = SplitWords(*line);
  if (words.size() != 3 || words[1] != "x=" + value) std::abort();
}

const char* const kNames[] = {"note", "IP", "Ip", "Account", "Limit", "Rate", "Port"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t mode = data[0];
  if (mode & 0x80) {
    // The input as decoded JSON parameters, through their text forms.
    auto params = nlohmann::json::parse(input, nullptr, false);
    if (params.is_discarded() || !params.is_object()) return 0;
    auto texts = talvo::executor::sanitizeParams(params);
    if (!texts) return 0;
    for (const auto& [name, text] : *texts) CheckValue(name, text);
    return 0;
  }
  CheckValue(kNames[mode % std::size(kNames)], std::string(input));
  return 0;
}
