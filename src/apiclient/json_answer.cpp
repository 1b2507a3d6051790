#include "apiclient/json_answer.h"

#include <spanstream>
#include <vector>

namespace talvo::apiclient {
namespace {

// The end (one past the closing bracket) of the array or object that starts
// at `start`; npos when it is not closed within `body`.
size_t StructuredValueEnd(std::string_view body, size_t start) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < body.size(); ++i) {
    char c = body[i];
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
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth <= 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Follows the parser's events to know the member path of every key, and asks
// the filter about each member. The parser reports no end event for a
// skipped container, so the stacks are cut back to the depth of each event.
class PathTracker {
 public:
  explicit PathTracker(const MemberFilter& keep) : keep_(keep) {}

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

  const MemberFilter& keep_;
  std::vector<bool> is_object_;       // per open container, root first
  std::vector<std::string> names_;    // member name of each open container
  std::vector<std::string> last_key_;  // last key seen in each open container
};

}  // namespace

std::string LibraryMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<nlohmann::json> ParseFirstValue(std::string_view body, const MemberFilter& keep) {
  try {
    size_t start = body.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && (body[start] == '{' || body[start] == '[')) {
      size_t end = StructuredValueEnd(body, start);
      std::string_view value = end == std::string_view::npos ? body : body.substr(0, end);
      if (!keep) return nlohmann::json::parse(value.begin(), value.end());
      PathTracker tracker(keep);
      return nlohmann::json::parse(value.begin(), value.end(), std::ref(tracker));
    }
    // A scalar (or nothing): read from the body in place, up to its end.
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    nlohmann::json value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(LibraryMessage(e));
  }
}

}  // namespace talvo::apiclient
