/*
 * Stores an event's extra facts as a sorted vector and writes them out as JSON. Set keeps the keys
 * ordered and unique; the Find overloads rely on that order for their binary search, and WriteJSON
 * for its key order. Each value is either a text or another JSON value, and the stream operators
 * reuse the same writers.
 */
#include "collector/metadata.h"

#include <algorithm>
#include <ostream>

namespace talvo::collector {

MetadataValue::MetadataValue(nlohmann::json value) {
  if (value.is_string()) {
    // `value` is this constructor's own copy, so its string can be moved out instead of copied.
    value_ = std::move(value.get_ref<std::string&>());
  } else {
    value_ = std::move(value);
  }
}

nlohmann::json MetadataValue::ToJSON() const {
  if (const std::string* text = AsText()) return *text;
  // The variant holds one of two alternatives, so once AsText gives nullptr, AsJSON cannot.
  return *AsJSON();
}

void MetadataValue::WriteJSON(json::Writer& w) const {
  if (const std::string* text = AsText()) {
    w.String(*text);
  } else {
    w.Value(*AsJSON());
  }
}

MetadataMap::MetadataMap(std::initializer_list<Entry> entries) {
  entries_.reserve(std::max(entries.size(), kUsualEntries));
  for (const Entry& e : entries) Set(e.first, e.second);
}

std::vector<MetadataMap::Entry>::iterator MetadataMap::lowerBound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
}

std::vector<MetadataMap::Entry>::const_iterator MetadataMap::lowerBound(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
}

void MetadataMap::Set(std::string_view key, MetadataValue value) {
  // Keys usually come in ascending order: append without a search.
  if (entries_.empty() || std::string_view(entries_.back().first) < key) {
    // Zero capacity means nothing was ever reserved, so this runs for the first entry of a
    // default-built map and not on every append.
    if (entries_.capacity() == 0) entries_.reserve(kUsualEntries);
    entries_.emplace_back(std::string(key), std::move(value));
    return;
  }
  // Reached only when `key` is not greater than the last key: with "a" and "c" stored, setting "c"
  // replaces its value, while "b" is inserted before "c".
  auto it = lowerBound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // Inserting shifts the later entries and may reallocate, so pointers from Find and views from
  // FindText must not be kept across a Set.
  entries_.emplace(it, std::string(key), std::move(value));
}

const MetadataValue* MetadataMap::Find(std::string_view key) const {
  auto it = lowerBound(key);
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

MetadataValue* MetadataMap::Find(std::string_view key) {
  auto it = lowerBound(key);
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

std::optional<std::string_view> MetadataMap::FindText(std::string_view key) const {
  const MetadataValue* value = Find(key);
  if (value == nullptr) return std::nullopt;
  const std::string* text = value->AsText();
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

void MetadataMap::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  for (const auto& [key, value] : entries_) {
    w.Key(key);
    value.WriteJSON(w);
  }
  w.EndObject();
}

std::ostream& operator<<(std::ostream& os, const MetadataValue& value) {
  std::string out;
  json::Writer w(out);
  value.WriteJSON(w);
  return os << out;
}

std::ostream& operator<<(std::ostream& os, const MetadataMap& map) {
  std::string out;
  json::Writer w(out);
  map.WriteJSON(w);
  return os << out;
}

}  // namespace talvo::collector
