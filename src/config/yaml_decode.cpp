/*
 * Reads YAML nodes into plain values under strict rules, turning mismatches into errors that carry
 * the key and, where known, the line. Parse produces the tree, and the typed readers each take one
 * node and write the target only on success. The list and map readers are built on ForEachElement
 * and ForEachEntry, which check the node's shape and pass on the first error of their callback.
 */
#include "config/yaml_decode.h"

#include <charconv>

#include <fmt/format.h>

namespace talvo::config::yamldecode {
namespace {

std::string Where(const YAML::Node& n) {
  // yaml-cpp counts lines from zero and gives a negative line for a node without a position, which
  // then gets no prefix.
  int line = n.Mark().line;
  return line >= 0 ? fmt::format("line {}: ", line + 1) : std::string();
}

// What a node is, for error texts. A scalar's text is shown only when
// `show_value` is set: a misplaced scalar may be a secret.
std::string Describe(const YAML::Node& n, bool show_value) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar:
      return show_value ? fmt::format("\"{}\"", n.Scalar()) : std::string("a single value");
    default: return "nothing";
  }
}

// Callers set show_value only for booleans and integers. Texts and durations keep the default, so
// their content stays out of the message.
std::unexpected<Error> Mismatch(const YAML::Node& n, std::string_view key, std::string_view want,
                                bool show_value = false) {
  return Failf("{}\"{}\" must be {}, not {}", Where(n), key, want, Describe(n, show_value));
}

// A plain (unquoted) scalar that YAML reads as a number: 5, -1.5, 1e3, .5.
bool IsPlainNumber(const YAML::Node& n) {
  // yaml-cpp tags plain scalars "?" and quoted ones "!", so a quoted "5" is not counted as a
  // number here.
  if (n.Tag() != "?") return false;
  std::string_view s = n.Scalar();
  // from_chars does not accept a leading plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // from_chars would stop at the letter after the 0, so these prefixes are matched by hand.
  if (s.starts_with("0x") || s.starts_with("0o")) return true;
  double v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", which this test keeps out. "5s" fails because parsing
  // ends before the "s".
  bool digits_only = s.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && digits_only;
}

}  // namespace

Result<YAML::Node> Parse(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Some exceptions carry no position, and then no line can be given.
    if (e.mark.is_null()) return Fail(fmt::format("yaml: {}", e.msg));
    return Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
}

Status String(const YAML::Node& n, std::string_view key, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Mismatch(n, key, "a text");
  out = n.Scalar();
  return {};
}

Status Bool(const YAML::Node& n, std::string_view key, bool& out) {
  std::optional<bool> v;
  // A null node leaves v empty, and out keeps its value.
  if (auto st = OptionalBool(n, key, v); !st) return st;
  if (v) out = *v;
  return {};
}

Status OptionalBool(const YAML::Node& n, std::string_view key, std::optional<bool>& out) {
  if (n.IsNull()) return {};
  bool v;
  // The decode runs only for scalars, and v is read only after it succeeded.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return Mismatch(n, key, "true or false", true);
  out = v;
  return {};
}

Status Int(const YAML::Node& n, std::string_view key, int64_t& out) {
  if (n.IsNull()) return {};
  int64_t v;
  if (!n.IsScalar() || !YAML::convert<int64_t>::decode(n, v)) return Mismatch(n, key, "an integer", true);
  out = v;
  return {};
}

Status Duration(const YAML::Node& n, std::string_view key, talvo::Duration& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Mismatch(n, key, "a duration such as \"5s\"");
  // Tested before ParseDuration so that the message can point to the missing unit. A bare 0 is
  // refused as well.
  if (IsPlainNumber(n)) {
    return Failf("{}\"{}\" must be a duration with a unit such as \"5s\", not the bare number {}",
                 Where(n), key, n.Scalar());
  }
  auto d = ParseDuration(n.Scalar());
  if (!d) return Failf("{}\"{}\": {}", Where(n), key, d.error().Message());
  out = *d;
  return {};
}

Status StringList(const YAML::Node& n, std::string_view key, std::vector<std::string>& out) {
  // Collected aside, so an error halfway leaves out untouched. A null element becomes an empty
  // text, because String does not write to s.
  std::vector<std::string> items;
  auto st = ForEachElement(n, key, [&](size_t, const YAML::Node& item) -> Status {
    std::string s;
    if (auto st = String(item, key, s); !st) return st;
    items.push_back(std::move(s));
    return {};
  });
  if (!st) return st;
  // Null keeps the old list, while an empty list "[]" replaces it.
  if (!n.IsNull()) out = std::move(items);
  return {};
}

Status StringMap(const YAML::Node& n, std::string_view key,
                 std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> items;
  auto st = ForEachEntry(n, key, [&](const std::string& k, const YAML::Node& v) -> Status {
    std::string s;
    // Passes the entry's own key, so the error names the entry and not the whole mapping.
    if (auto st = String(v, k, s); !st) return st;
    // If a key is delivered twice, the later value wins.
    items[k] = std::move(s);
    return {};
  });
  if (!st) return st;
  if (!n.IsNull()) out = std::move(items);
  return {};
}

Status ForEachEntry(const YAML::Node& n, std::string_view key, const EntryFn& fn) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return Mismatch(n, key, "a mapping");
  for (const auto& entry : n) {
    if (!entry.first.IsScalar()) continue;
    if (auto st = fn(entry.first.Scalar(), entry.second); !st) return st;
  }
  return {};
}

Status ForEachElement(const YAML::Node& n, std::string_view key, const ElementFn& fn) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Mismatch(n, key, "a list");
  size_t i = 0;
  for (const auto& item : n) {
    if (auto st = fn(i++, item); !st) return st;
  }
  return {};
}

}  // namespace talvo::config::yamldecode
