/*
 * Replaces addresses in single texts, in JSON values and in metadata maps. RedactAddresses does
 * the work on one text; the JSON and metadata functions find the strings, pass over texts under
 * message-id names and swap the new text in. MetadataMayHoldAddress is the cheap test, which looks
 * for an "@" and changes nothing. A pseudonym function must not call RedactAddresses itself, since
 * both calls would use the same per-thread list of matches.
 */
#include "hasher/redact.h"

#include <vector>

#include "hasher/address_finder.h"

namespace talvo::hasher {
namespace {

std::vector<AddressMatch>& MatchScratch() {
  thread_local std::vector<AddressMatch> matches;
  return matches;
}

// Visits every string inside `value`, at any depth, without recursion (the
// depth of a metadata value is not bounded by anything here). Stops and
// returns true as soon as `fn` does.
template <typename Json, typename Fn>
bool AnyString(Json& value, Fn&& fn) {
  // Most metadata values are plain texts or numbers: no stack for them.
  if (value.is_string()) return fn(value);
  if (!value.is_array() && !value.is_object()) return false;
  std::vector<Json*> stack{&value};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      if (fn(*v)) return true;
    } else if (v->is_array() || v->is_object()) {
      for (auto& item : *v) stack.push_back(&item);
    }
  }
  return false;
}

}  // namespace

bool IsMessageIdKey(std::string_view key) {
  std::string folded;
  for (char c : key) {
    if (c == '-' || c == '_' || c == ' ') continue;
    folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  // The short names must match whole, because a mere ending would also catch words such as
  // "pyramid"; "X-Message-ID" folds to "xmessageid" and matches by its ending.
  return folded.ends_with("messageid") || folded == "msgid" || folded == "smtpid" || folded == "mid";
}

bool RedactAddresses(std::string_view text, const PseudonymFn& pseudonym, std::string& out) {
  if (!MayHoldAddress(text)) return false;
  std::vector<AddressMatch>& matches = MatchScratch();
  FindAddresses(text, matches);
  if (matches.empty()) return false;
  std::string result;
  result.reserve(text.size() + matches.size() * 16);
  size_t copied = 0;
  for (const AddressMatch& m : matches) {
    result.append(text, copied, m.begin - copied);
    pseudonym(text.substr(m.address_begin, m.address_end - m.address_begin), result);
    copied = m.end;
  }
  result.append(text, copied);
  out = std::move(result);
  return true;
}

bool RedactJSONStrings(nlohmann::json& value, const PseudonymFn& pseudonym) {
  bool changed = false;
  std::string redacted;
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!RedactAddresses(text, pseudonym, redacted)) return false;
    text.swap(redacted);
    return true;
  }
  if (!value.is_array() && !value.is_object()) return false;
  // The pointers stay valid while texts are swapped, because no array or object gains or loses an
  // element.
  std::vector<nlohmann::json*> stack{&value};
  while (!stack.empty()) {
    nlohmann::json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      auto& text = v->get_ref<std::string&>();
      if (RedactAddresses(text, pseudonym, redacted)) {
        text.swap(redacted);
        changed = true;
      }
    } else if (v->is_array()) {
      for (auto& item : *v) stack.push_back(&item);
    } else if (v->is_object()) {
      for (auto& [key, item] : v->items()) {
        // Only a string directly under a message-id name stays; an array or object there is still
        // searched.
        if (!(item.is_string() && IsMessageIdKey(key))) stack.push_back(&item);
      }
    }
  }
  return changed;
}

// Keys are not looked at, so a message id alone can give true although RedactMetadata leaves it in
// place.
bool MetadataMayHoldAddress(const PayloadMetadata& metadata) {
  auto may_hold = [](const nlohmann::json& s) { return MayHoldAddress(s.get_ref<const std::string&>()); };
  for (const auto& [key, value] : metadata) {
    if (const std::string* text = value.AsText()) {
      if (MayHoldAddress(*text)) return true;
    } else if (AnyString(*value.AsJSON(), may_hold)) {
      return true;
    }
  }
  return false;
}

bool RedactMetadata(PayloadMetadata& metadata, const PseudonymFn& pseudonym) {
  bool changed = false;
  std::string redacted;
  metadata.UpdateValues([&](const std::string& key, collector::MetadataValue& value) {
    if (std::string* text = value.AsText()) {
      if (IsMessageIdKey(key) || !RedactAddresses(*text, pseudonym, redacted)) return;
      text->swap(redacted);
      changed = true;
    } else {
      changed |= RedactJSONStrings(*value.AsJSON(), pseudonym);
    }
  });
  return changed;
}

}  // namespace talvo::hasher
