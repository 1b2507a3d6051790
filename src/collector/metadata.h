// MetadataMap: the source-specific extra facts of an event, as a flat,
// key-ordered list of key/value pairs.
//
// Almost every value is a text (every log collector, webhook and cloud source
// stores texts), so a value holds its text directly; a value that is some
// other JSON value (a number, an object, ... read back from a stored payload)
// is kept as that JSON value. A JSON string given as a value becomes a text,
// so one fact has one form whichever way it arrived.
//
// Entries are kept in ascending byte order of their keys, which is also the
// order of the keys in the JSON object the map is written as. Keys are unique.
// Inserting keys in ascending order (as the collectors do) appends without a
// search; the first insertion reserves room for the usual handful of entries,
// so an event's metadata costs one allocation (short keys and texts fit inside
// their strings).
//
// A MetadataMap is a value: copying copies every entry. Not thread-safe; an
// event and its map belong to one task at a time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace talvo::collector {

class MetadataValue {
 public:
  // The empty text.
  MetadataValue() = default;
  MetadataValue(std::string text) : value_(std::move(text)) {}
  MetadataValue(std::string_view text) : value_(std::string(text)) {}
  MetadataValue(const char* text) : value_(std::string(text)) {}
  MetadataValue(std::nullptr_t) = delete;  // not a text; say MetadataValue(nlohmann::json()) for null
  // Any JSON value; a JSON string is stored as its text.
  explicit MetadataValue(nlohmann::json value);

  bool IsText() const { return std::holds_alternative<std::string>(value_); }
  // The text, or nullptr when the value is not a text.
  const std::string* AsText() const { return std::get_if<std::string>(&value_); }
  std::string* AsText() { return std::get_if<std::string>(&value_); }
  // The JSON value, or nullptr when the value is a text.
  const nlohmann::json* AsJSON() const { return std::get_if<nlohmann::json>(&value_); }
  nlohmann::json* AsJSON() { return std::get_if<nlohmann::json>(&value_); }

  // The value as a JSON value (a text as a JSON string).
  nlohmann::json ToJSON() const;
  // Writes the value through `w` (a text as a JSON string).
  void WriteJSON(json::Writer& w) const;

  bool operator==(const MetadataValue& other) const = default;

 private:
  std::variant<std::string, nlohmann::json> value_;
};

class MetadataMap {
 public:
  using Entry = std::pair<std::string, MetadataValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Room the first insertion reserves: the entries a log event carries.
  static constexpr size_t kUsualEntries = 4;

  MetadataMap() = default;
  // The entries in any order; for a key given twice the later value holds.
  MetadataMap(std::initializer_list<Entry> entries);

  // Sets the value under `key`, adding the key or replacing its value.
  void Set(std::string_view key, MetadataValue value);

  // The value under `key`, or nullptr when there is none.
  const MetadataValue* Find(std::string_view key) const;
  MetadataValue* Find(std::string_view key);
  // The text under `key`; nullopt when the key is absent or its value is not
  // a text.
  std::optional<std::string_view> FindText(std::string_view key) const;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  // The entries in ascending key order, as (key, value) pairs.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Calls fn(const std::string& key, MetadataValue& value) for every entry in
  // key order; fn may change the value (keys stay as they are).
  template <typename Fn>
  void UpdateValues(Fn&& fn) {
    for (Entry& e : entries_) fn(std::as_const(e.first), e.second);
  }

  // Writes the map as one JSON object through `w`, keys in byte order (an
  // empty map as {}).
  void WriteJSON(json::Writer& w) const;

  bool operator==(const MetadataMap& other) const = default;

 private:
  // The first entry whose key is not less than `key`.
  std::vector<Entry>::iterator lowerBound(std::string_view key);
  std::vector<Entry>::const_iterator lowerBound(std::string_view key) const;

  std::vector<Entry> entries_;  // ascending by key bytes, keys unique
};

// For test failure messages: a value as its JSON, a map as its JSON object.
std::ostream& operator<<(std::ostream& os, const MetadataValue& value);
std::ostream& operator<<(std::ostream& os, const MetadataMap& map);

}  // namespace talvo::collector
