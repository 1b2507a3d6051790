// Reading provider request bodies: parsing with a nesting limit and typed
// access to the fields a provider's format names.
//
// Field access follows the usual rules for decoding JSON into records: an
// absent key or a JSON null leaves the field at its zero value; a value of
// another JSON type is an error naming the field's path. Keys match exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace talvo::webhook {

using Json = nlohmann::json;

// Arrays and objects nested deeper than this make a body invalid; no
// provider format comes near it.
inline constexpr int kMaxJsonDepth = 64;

// Values (and member names) a body may hold. A real SendGrid event has some
// 20 to 40, so this leaves room for 10,000 of them; it bounds a parsed body
// to some 40 MB whatever its shape.
inline constexpr size_t kMaxJsonValues = 400'000;

// `body` parsed by the shared reader (core/json_reader.h) with the limits
// above, or its error after "json: " ("json: syntax error ...", "json:
// nesting deeper than 64 levels", "json: more than 400000 values"). Never
// throws.
Result<Json> ParseBody(std::string_view body);

// Bytes that ParseBody(body) may hold at most while it runs and while its
// tree lives (JsonTreeBytesBound, within the value limit above, past which
// nothing is built).
size_t ParseCost(std::string_view body);

// SHA-256 of `value`'s compact text (object members in name order), in
// lower-case hex: the identity of a record that carries none of its own.
std::string JsonDigest(const Json& value);

// The object under `key` of `parent`; nullptr when `parent` is null or not an
// object, or when the key is absent or null. `path` names the field in errors.
Result<const Json*> ObjectField(const Json* parent, std::string_view key, std::string_view path);
// The same for an array.
Result<const Json*> ArrayField(const Json* parent, std::string_view key, std::string_view path);

// Typed leaf fields; `out` is left unchanged when the field is absent or null.
Status StringField(const Json* parent, std::string_view key, std::string_view path, std::string& out);
// An integer that fits int64; a number with a fraction or exponent is an error.
Status IntField(const Json* parent, std::string_view key, std::string_view path, int64_t& out);
// Any JSON number.
Status NumberField(const Json* parent, std::string_view key, std::string_view path, double& out);

// `value` (an array element or the body itself) checked to be an object or
// null; nullptr for null.
Result<const Json*> AsObject(const Json& value, std::string_view path);
// `value` checked to be a string or null (null reads as "").
Result<std::string> AsString(const Json& value, std::string_view path);

// Reads a record's fields one after another and keeps the first error: once
// a read failed, later reads do nothing (objects and arrays read as nullptr).
//
//   FieldReader r;
//   const Json* data = r.Object(root, "event-data", "event-data");
//   r.String(data, "event", "event-data.event", event);
//   if (auto st = r.Result(); !st) return std::unexpected(st.error());
class FieldReader {
 public:
  const Json* Object(const Json* parent, std::string_view key, std::string_view path);
  const Json* Array(const Json* parent, std::string_view key, std::string_view path);
  void String(const Json* parent, std::string_view key, std::string_view path, std::string& out);
  void Int(const Json* parent, std::string_view key, std::string_view path, int64_t& out);
  void Number(const Json* parent, std::string_view key, std::string_view path, double& out);
  // Keeps `status`'s error when it is the first.
  void Check(const Status& status);

  bool ok() const { return !error_; }
  Status Result() const;

 private:
  std::optional<Error> error_;
};

}  // namespace talvo::webhook
