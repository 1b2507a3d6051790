/*
 * Turns the body of an answer into JSON whose rows can be judged one by one. ReadAnswerPage()
 * marks undecodable bytes and parses under limits, PageRows() finds the list in the document, and
 * CheckRow() bounds a single row. The marker travels on inside the parsed strings: CheckRow()
 * looks for it in member names, EventHoldsMarker() in a finished event, and ReplaceMarkers() swaps
 * it out of text that may be kept.
 */
#include "cloud/answer_page.h"

#include <cerrno>
#include <iconv.h>

#include <fmt/format.h>

namespace talvo::cloud {
namespace {

// Length of the valid UTF-8 prefix of `text`, by iconv's UTF-8 decoder.
size_t ValidPrefix(iconv_t cd, std::string_view text) {
  // iconv takes a non-const pointer for its input but does not write through it.
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char sink[4096];
  while (in_left > 0) {
    char* out = sink;
    size_t out_left = sizeof(sink);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t rc = iconv(cd, &in, &in_left, &out, &out_left);
    // E2BIG only says that `sink` is full. Its content is not needed, so the next round starts
    // again with an empty one and goes on from `in`.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) break;  // EILSEQ or EINVAL: an undecodable byte at `in`
  }
  return text.size() - in_left;
}

// Counts values and member names of `v` into `count` (stopping past
// `limit`); false past it or when a member name holds the marker.
bool Walk(const nlohmann::json& v, size_t limit, size_t& count, bool& marked_name) {
  // A value counts before its children do: {"a":[1,2]} comes to 5, for the object, the name, the
  // array and two numbers. A count equal to the limit still passes.
  if (++count > limit) return false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (++count > limit) return false;
      if (it.key().find(kUndecodableMarker) != std::string::npos) {
        marked_name = true;
        return false;
      }
      if (!Walk(it.value(), limit, count, marked_name)) return false;
    }
  } else if (v.is_array()) {
    for (const nlohmann::json& e : v) {
      if (!Walk(e, limit, count, marked_name)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> MarkUndecodableBytes(std::string_view text) {
  iconv_t cd = iconv_open("UTF-8", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  size_t valid = ValidPrefix(cd, text);
  if (valid == text.size()) {
    iconv_close(cd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() + 16);
  while (valid < text.size()) {
    out.append(text.substr(0, valid));
    out.append(kUndecodableMarker);
    // Only the one bad byte is dropped, so decoding resumes at the very next byte. For "a", a bad
    // byte and "b", this appends "a" and the marker, then finds "b" valid, ends the loop and
    // leaves "b" to the append below.
    text.remove_prefix(valid + 1);
    valid = ValidPrefix(cd, text);
  }
  out.append(text);
  iconv_close(cd);
  return out;
}

Result<nlohmann::json> ReadAnswerPage(std::string_view body, size_t max_bytes, size_t max_values) {
  JsonLimits limits{.max_bytes = max_bytes, .max_depth = kMaxAnswerDepth, .max_values = max_values};
  if (body.size() > max_bytes) return ReadJson(body, limits);  // refused by size before any copy
  if (auto marked = MarkUndecodableBytes(body)) return ReadJson(*marked, limits);
  return ReadJson(body, limits);
}

Result<const nlohmann::json*> PageRows(const nlohmann::json& doc, std::string_view member, size_t max_rows) {
  if (!doc.is_object()) return Fail("answer is not a JSON object");
  auto it = doc.find(member);
  // Success with a null pointer means there is no list, so a caller must test the pointer as well
  // as the Result.
  if (it == doc.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!it->is_array()) return Failf("\"{}\" is not a list", member);
  if (it->size() > max_rows) {
    return Failf("\"{}\" holds {} rows, more than the page limit of {}", member, it->size(), max_rows);
  }
  // Points into `doc`, which must outlive its use.
  return &*it;
}

std::optional<std::string> CheckRow(const nlohmann::json& row, size_t max_values) {
  if (!row.is_object()) return "not an object";
  size_t count = 0;
  bool marked_name = false;
  if (Walk(row, max_values, count, marked_name)) return std::nullopt;
  // Walk() returns false for two reasons, and this flag tells them apart.
  if (marked_name) return "undecodable bytes";
  return fmt::format("more than {} values", max_values);
}

bool EventHoldsMarker(const collector::RawEvent& ev) {
  auto holds = [](std::string_view s) { return s.find(kUndecodableMarker) != std::string_view::npos; };
  // A text field newly added to what is sent must be listed here too, or a marker in it goes
  // unnoticed.
  for (const std::string* s : {&ev.SenderEmail, &ev.RecipientDomain, &ev.EnvelopeFrom, &ev.HeloName, &ev.SendingIP,
                               &ev.SMTPResponse, &ev.TLSStatus, &ev.DKIMStatus, &ev.AuthMethod, &ev.SourceKey}) {
    if (holds(*s)) return true;
  }
  for (const auto& [key, value] : ev.Metadata) {
    if (holds(key)) return true;
    if (const std::string* text = value.AsText(); text != nullptr && holds(*text)) return true;
    // dump() leaves non-ASCII characters unescaped by default, so the marker's bytes can be found
    // in its output.
    if (const nlohmann::json* j = value.AsJSON(); j != nullptr && holds(j->dump())) return true;
  }
  return false;
}

void ReplaceMarkers(std::string& text) {
  // Marker and replacement are both three bytes long, so the search resumes right behind the
  // replacement.
  for (size_t at = text.find(kUndecodableMarker); at != std::string::npos;
       at = text.find(kUndecodableMarker, at + 3)) {
    text.replace(at, kUndecodableMarker.size(), "\xEF\xBF\xBD");
  }
}

}  // namespace talvo::cloud
