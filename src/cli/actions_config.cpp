/*
 * Edits configuration text line by line instead of loading and re-emitting YAML, which is how
 * comments and order survive. ReplaceTopLevelEntry splits the text with lines, finds the entry
 * with startsEntry and joins the untouched lines around the new block. HelperConfigYAML writes the
 * helper's text, and HelperMailSystem later reads the system's name back from it.
 */
#include "cli/actions_config.h"

#include <vector>

#include "cli/register.h"

namespace talvo::cli {

namespace {

// Each view keeps its line feed, so joining them all gives the text back byte for byte. For "a\nb"
// the last find fails, end becomes 2 and the view is "b". The views point into `text`, which must
// outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size() - 1;
    out.push_back(text.substr(pos, end - pos + 1));
    pos = end + 1;
  }
  return out;
}

bool blankOrComment(std::string_view line) {
  size_t i = line.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos || line[i] == '#';
}

// The key must start in the first column, so an indented key of the same name does not match. The
// colon check keeps "action_helper" from matching a longer key that begins with it.
bool startsEntry(std::string_view line, std::string_view key) {
  return line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':';
}

}  // namespace

std::string ReplaceTopLevelEntry(std::string_view text, std::string_view key, std::string_view block) {
  auto all = lines(text);
  size_t begin = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (startsEntry(all[i], key)) {
      begin = i;
      break;
    }
  }
  std::string out;
  if (begin == all.size()) {
    out = std::string(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + std::string(block);
  }
  // The entry runs to the next top-level line that is no comment.
  size_t end = begin + 1;
  while (end < all.size() && (blankOrComment(all[end]) || all[end][0] == ' ' || all[end][0] == '\t')) ++end;
  // Blank and comment lines just before the next entry belong to it.
  while (end > begin + 1 && blankOrComment(all[end - 1])) --end;
  for (size_t i = 0; i < begin; ++i) out += all[i];
  out += block;
  for (size_t i = end; i < all.size(); ++i) out += all[i];
  return out;
}

// The name of the system is written without quotes because HelperMailSystem returns the value as
// it stands and removes no quotes.
std::string HelperConfigYAML(const MailSystemActions& row, std::string_view agent_user,
                             std::string_view signing_key, std::string_view msp_id) {
  std::string out =
      "# The action helper's own configuration, written by talvo-agent actions enable.\n"
      "# Root-only (0600): it holds the action signing key and names the only\n"
      "# commands the helper runs as root.\n";
  out += "agent_user: \"" + YAMLDoubleQuotedBody(agent_user) + "\"\n";
  out += "signing_key: \"" + YAMLDoubleQuotedBody(signing_key) + "\"\n";
  out += "msp_id: \"" + YAMLDoubleQuotedBody(msp_id) + "\"\n";
  out += "mail_system: " + std::string(row.system) + "\n";
  out += ActionTemplatesYAML(row);
  return out;
}

std::optional<std::string> HelperMailSystem(std::string_view helper_yaml) {
  for (std::string_view line : lines(helper_yaml)) {
    if (!startsEntry(line, "mail_system")) continue;
    std::string_view v = line.substr(std::string_view("mail_system:").size());
    size_t b = v.find_first_not_of(" \t");
    size_t e = v.find_last_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(v.substr(b, e - b + 1));
  }
  return std::nullopt;
}

}  // namespace talvo::cli
