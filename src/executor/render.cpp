#include "executor/render.h"

#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/quote.h"

namespace talvo::executor {

namespace {

constexpr std::string_view kTemplateName = "cmd";

bool IsSafeWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A parsed template: literal text and placeholders, in order.
struct Placeholder {
  std::string name;
  int line;
  int column;
};
using Piece = std::variant<std::string_view, Placeholder>;

int LineOf(std::string_view text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos; ++i) line += text[i] == '\n';
  return line;
}

int ColumnOf(std::string_view text, size_t pos) {
  size_t nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  return static_cast<int>(nl == std::string_view::npos || pos == 0 ? pos : pos - nl - 1);
}

Result<std::vector<Piece>> Parse(std::string_view tmpl) {
  std::vector<Piece> pieces;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      pieces.emplace_back(tmpl.substr(pos));
      break;
    }
    if (open > pos) pieces.emplace_back(tmpl.substr(pos, open - pos));
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Failf("template: {}:{}: unclosed action", kTemplateName, LineOf(tmpl, open));
    }
    std::string_view inner = tmpl.substr(open + 2, close - open - 2);
    while (!inner.empty() && IsBlank(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && IsBlank(inner.back())) inner.remove_suffix(1);
    bool is_field = inner.size() >= 2 && inner[0] == '.' && IsIdentStart(inner[1]);
    for (size_t i = 2; is_field && i < inner.size(); ++i) is_field = IsIdentChar(inner[i]);
    if (!is_field) {
      return Failf("template: {}:{}: unsupported action {}; only {{{{.name}}}} is allowed",
                   kTemplateName, LineOf(tmpl, open),
                   Quote(tmpl.substr(open, close + 2 - open)));
    }
    pieces.emplace_back(
        Placeholder{std::string(inner.substr(1)), LineOf(tmpl, open), ColumnOf(tmpl, open)});
    pos = close + 2;
  }
  return pieces;
}

}  // namespace

std::string shellWord(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && IsSafeWordChar(c);
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<std::string> renderTemplate(std::string_view tmpl,
                                   const std::map<std::string, std::string>& params) {
  auto pieces = Parse(tmpl);
  if (!pieces) return Wrapped("parse template", pieces.error());
  std::string out;
  out.reserve(tmpl.size() + 64);
  for (const Piece& piece : *pieces) {
    if (const auto* text = std::get_if<std::string_view>(&piece)) {
      out += *text;
      continue;
    }
    const auto& field = std::get<Placeholder>(piece);
    auto it = params.find(field.name);
    if (it == params.end()) {
      return Wrapped("execute template",
                     Error(fmt::format("template: {}:{}:{}: executing \"{}\" at <.{}>: map has no "
                                       "entry for key \"{}\"",
                                       kTemplateName, field.line, field.column, kTemplateName,
                                       field.name, field.name)));
    }
    out += shellWord(it->second);
  }
  return out;
}

}  // namespace talvo::executor
