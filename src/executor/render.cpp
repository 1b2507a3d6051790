/*
 * Renders command templates into shell command lines, and reports which placeholders stand where a
 * command may still read options. Both jobs start from Parse, which cuts the template into literal
 * text and placeholders in order. renderTemplate copies the text while following the template's
 * quotes, and the quote state at each placeholder picks how the value is escaped.
 * optionPositionPlaceholders walks the same pieces with its own tracker and needs no values.
 * Literal pieces are views into the template, which must outlive them.
 */
#include "executor/render.h"

#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/quote.h"

namespace talvo::executor {

namespace {

constexpr std::string_view kTemplateName = "cmd";

// Leaving a character out of this set only costs extra quoting, but adding one that the shell
// treats specially would let shellWord pass it bare.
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

// Counts bytes from the line start, beginning at 0, while LineOf begins at 1. For "a\n{{.x}}" and
// pos 2 the newline is at 1, giving 2 - 1 - 1 = 0. The test for pos 0 keeps pos - 1 from wrapping
// around.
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
    // The size test protects inner[1] and rejects "{{}}" and "{{.}}". The loop starts at 2 because
    // the dot and the first letter are already checked; a space, as in "{{.a b}}", or a second dot
    // fails there.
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

// Where the template's own shell quoting stands at a point of its text.
enum class QuoteState { kNone, kSingle, kDouble };

// The quoting state after `text`, starting from `state`, read as sh reads it:
// a backslash outside single quotes escapes the next character. `dangling` is
// set when the text ends in such a backslash (it would escape what follows).
QuoteState Advance(QuoteState state, std::string_view text, bool& dangling) {
  dangling = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case QuoteState::kNone:
        if (c == '\\') {
          // Skips the escaped character, so an escaped quote leaves the state alone. If the
          // backslash was the last character, i reaches the size here and the check after the
          // switch sees it.
          ++i;
        } else if (c == '\'') {
          state = QuoteState::kSingle;
        } else if (c == '"') {
          state = QuoteState::kDouble;
        }
        break;
      case QuoteState::kSingle:
        if (c == '\'') state = QuoteState::kNone;
        break;
      case QuoteState::kDouble:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          state = QuoteState::kNone;
        }
        break;
    }
    if (i >= text.size()) dangling = true;
  }
  return state;
}

// `value` as literal text inside the template's single quotes: each ' closes
// the quotes, is written escaped and reopens them.
std::string InsideSingleQuotes(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// `value` as literal text inside the template's double quotes: the four
// characters that keep a meaning there are escaped.
std::string InsideDoubleQuotes(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// Follows the template's unquoted words to see where "--" ends the options of
// the current simple command.
class EndOfOptionsTracker {
 public:
  void Feed(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (state_ == QuoteState::kSingle) {
        if (c == '\'') state_ = QuoteState::kNone;
        continue;
      }
      if (state_ == QuoteState::kDouble) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          state_ = QuoteState::kNone;
        }
        continue;
      }
      if (c == '\\') {
        word_ += c;
        if (++i < text.size()) word_ += text[i];
      } else if (c == '\'') {
        state_ = QuoteState::kSingle;
        // The opening quote goes into the word but the quoted text does not, so a quoted '--' is
        // held as a lone quote and cannot match "--".
        word_ += c;
      } else if (c == '"') {
        state_ = QuoteState::kDouble;
        word_ += c;
      } else if (c == ';' || c == '|' || c == '&' || c == '\n') {
        // A separator starts a new simple command, so an earlier "--" no longer counts. Newline
        // has to be tested before IsBlank, which also accepts it and would only end the word.
        word_.clear();
        ended_ = false;
      } else if (IsBlank(c)) {
        EndWord();
      } else {
        word_ += c;
      }
    }
  }
  // A placeholder is part of the current word.
  void Placeholder() { word_ += '\0'; }
  bool OptionsEnded() const { return ended_; }

 private:
  // Runs only at blanks, so "--" counts once a blank follows it. In "--{{.x}} " the placeholder's
  // NUL has joined the word, which then no longer equals "--".
  void EndWord() {
    if (word_ == "--") ended_ = true;
    word_.clear();
  }

  QuoteState state_ = QuoteState::kNone;
  std::string word_;
  bool ended_ = false;
};

}  // namespace

// One use before "--" is enough to put a name in the set, even if the name also appears after it.
// "rm {{.a}} -- {{.b}}; ls {{.c}}" gives a and c: b follows "--", and the ";" resets the tracker
// before c.
std::set<std::string> optionPositionPlaceholders(std::string_view tmpl) {
  std::set<std::string> names;
  auto pieces = Parse(tmpl);
  if (!pieces) return names;
  EndOfOptionsTracker tracker;
  for (const Piece& piece : *pieces) {
    if (const auto* text = std::get_if<std::string_view>(&piece)) {
      tracker.Feed(*text);
      continue;
    }
    if (!tracker.OptionsEnded()) names.insert(std::get<Placeholder>(piece).name);
    tracker.Placeholder();
  }
  return names;
}

std::string shellWord(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && IsSafeWordChar(c);
  if (plain) return std::string(value);
  return "'" + InsideSingleQuotes(value) + "'";
}

Result<std::string> renderTemplate(std::string_view tmpl,
                                   const std::map<std::string, std::string>& params) {
  auto pieces = Parse(tmpl);
  if (!pieces) return Wrapped("parse template", pieces.error());
  std::string out;
  out.reserve(tmpl.size() + 64);
  QuoteState quoting = QuoteState::kNone;
  bool dangling = false;
  for (const Piece& piece : *pieces) {
    if (const auto* text = std::get_if<std::string_view>(&piece)) {
      out += *text;
      // Only template text moves the quote state. Inserted values can be left out because each
      // escaped form ends with the quotes as it found them: with x = it's, '{{.x}}' becomes
      // 'it'\''s', and the value still ends inside single quotes.
      quoting = Advance(quoting, *text, dangling);
      continue;
    }
    const auto& field = std::get<Placeholder>(piece);
    if (dangling) {
      // The backslash would escape the value's first character, quotes
      // included: no safe way to insert it.
      return Wrapped("execute template",
                     Error(fmt::format("template: {}:{}:{}: placeholder <.{}> follows a backslash",
                                       kTemplateName, field.line, field.column, field.name)));
    }
    auto it = params.find(field.name);
    // A missing parameter is an error, while one that is present but empty renders as '' outside
    // quotes and as nothing inside them. Parameters that the template does not use are ignored.
    if (it == params.end()) {
      return Wrapped("execute template",
                     Error(fmt::format("template: {}:{}:{}: executing \"{}\" at <.{}>: map has no "
                                       "entry for key \"{}\"",
                                       kTemplateName, field.line, field.column, kTemplateName,
                                       field.name, field.name)));
    }
    switch (quoting) {
      case QuoteState::kNone:
        out += shellWord(it->second);
        break;
      case QuoteState::kSingle:
        out += InsideSingleQuotes(it->second);
        break;
      case QuoteState::kDouble:
        out += InsideDoubleQuotes(it->second);
        break;
    }
  }
  return out;
}

}  // namespace talvo::executor
