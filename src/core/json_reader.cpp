#include "core/json_reader.h"
#include "core/json_tree_bytes.h"

#include <climits>
#include <cstdint>
#include <spanstream>
#include <vector>

namespace talvo {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

// What one scan of a document's structure found.
struct Shape {
  size_t end = std::string_view::npos;  // one past the first value's closing bracket
  size_t values = 1;                    // upper bound of values and member names
};

// Scans `text` from `start` (an opening bracket when `first_value_only`)
// outside strings: counts nesting and the tokens that start a value or a
// member, and, when `first_value_only`, stops where the first value closes.
// Refuses at the first limit passed.
Result<Shape> Measure(std::string_view text, size_t start, bool first_value_only, const JsonLimits& limits) {
  Shape shape;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    if (first_value_only && i - start >= limits.max_bytes) {
      return Failf("value larger than the limit of {} bytes", limits.max_bytes);
    }
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limits.max_depth) return Failf("nesting deeper than {} levels", limits.max_depth);
        ++shape.values;
        break;
      case ',':
      case ':':
        ++shape.values;
        break;
      case ']':
      case '}':
        if (--depth <= 0 && first_value_only) {
          shape.end = i + 1;
          return shape;  // the first value is closed
        }
        break;
      default:
        break;
    }
    if (shape.values > limits.max_values) return Failf("more than {} values", limits.max_values);
  }
  return shape;
}

Status CheckSize(size_t size, const JsonLimits& limits) {
  if (size > limits.max_bytes) {
    return Failf("document of {} bytes is larger than the limit of {}", size, limits.max_bytes);
  }
  return {};
}

// Follows the parser's events to know the member path of every key, and asks
// the filter about each member. The parser reports no end event for a
// skipped container, so the stacks are cut back to the depth of each event.
class PathTracker {
 public:
  explicit PathTracker(const JsonMemberFilter& keep) : keep_(keep) {}

  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    auto level = static_cast<size_t>(depth);
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        Cut(level);
        std::string name;
        if (level > 0 && is_object_[level - 1]) name = last_key_[level - 1];
        is_object_.push_back(event == Event::object_start);
        names_.push_back(std::move(name));
        last_key_.emplace_back();
        return true;
      }
      case Event::key: {
        if (level == 0) return true;
        Cut(level);
        last_key_[level - 1] = parsed.get<std::string>();
        return keep_(std::span<const std::string>(names_).subspan(1), last_key_[level - 1]);
      }
      default:
        return true;
    }
  }

 private:
  void Cut(size_t level) {
    if (is_object_.size() > level) {
      is_object_.resize(level);
      names_.resize(level);
      last_key_.resize(level);
    }
  }

  const JsonMemberFilter& keep_;
  std::vector<bool> is_object_;        // per open container, root first
  std::vector<std::string> names_;     // member name of each open container
  std::vector<std::string> last_key_;  // last key seen in each open container
};

}  // namespace

std::string JsonErrorMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  std::string out(text);
  constexpr std::string_view kLastRead = "; last read: '";
  if (size_t start = out.find(kLastRead); start != std::string::npos) {
    size_t quote_end = out.rfind('\'');
    size_t tail = quote_end > start + kLastRead.size() - 1 ? quote_end + 1 : out.size();
    out.erase(start, tail - start);
  }
  constexpr size_t kMaxMessage = 200;
  if (out.size() > kMaxMessage) out.resize(kMaxMessage);
  return out;
}

size_t JsonTreeBytesBound(std::string_view text) {
  JsonLimits unlimited;
  unlimited.max_bytes = SIZE_MAX;
  unlimited.max_depth = INT_MAX;
  unlimited.max_values = SIZE_MAX;
  auto shape = Measure(text, 0, false, unlimited);
  size_t values = shape ? shape->values : text.size() + 1;
  return text.size() + values * kJsonBytesPerValue;
}

Result<nlohmann::json> ReadJson(std::string_view text, const JsonLimits& limits) {
  if (auto st = CheckSize(text.size(), limits); !st) return std::unexpected(st.error());
  if (auto shape = Measure(text, 0, false, limits); !shape) return std::unexpected(shape.error());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonErrorMessage(e));
  }
}

Result<nlohmann::json> ReadFirstJsonValue(std::string_view text, const JsonMemberFilter& keep,
                                          const JsonLimits& limits) {
  try {
    size_t start = text.find_first_not_of(kWhiteSpace);
    if (start != std::string_view::npos && (text[start] == '{' || text[start] == '[')) {
      auto shape = Measure(text, start, true, limits);
      if (!shape) return std::unexpected(shape.error());
      std::string_view value = shape->end == std::string_view::npos ? text : text.substr(0, shape->end);
      if (!keep) return nlohmann::json::parse(value.begin(), value.end());
      PathTracker tracker(keep);
      return nlohmann::json::parse(value.begin(), value.end(), std::ref(tracker));
    }
    // A scalar (or nothing): read in place up to its end.
    if (auto st = CheckSize(text.size(), limits); !st) return std::unexpected(st.error());
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    nlohmann::json value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonErrorMessage(e));
  }
}

}  // namespace talvo
