/*
 * Parses a request body under limits and reads typed fields from the resulting tree. The free
 * functions return an error for each field, and all but AsObject and AsString look values up
 * through Child, which treats absent and null alike. FieldReader wraps them so that a run of reads
 * needs one check at the end. Object and array results are pointers into the parsed tree, so the
 * Json must outlive them and stay unmodified.
 */
#include "webhook/json_body.h"

#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/codec.h"
#include "core/json_tree_bytes.h"

#include "core/json_reader.h"

namespace talvo::webhook {
namespace {

const char* TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

std::unexpected<Error> WrongType(const Json& value, std::string_view path, std::string_view want) {
  return Failf("json: cannot read {} as {} in field {}", TypeName(value), want, path);
}

// The value under `key`, or nullptr when the parent or the value is absent
// or null.
const Json* Child(const Json* parent, std::string_view key) {
  // Accepting a null parent lets lookups be chained: when an outer object is absent, every field
  // under it reads as absent too.
  if (parent == nullptr || !parent->is_object()) return nullptr;
  auto it = parent->find(key);
  if (it == parent->end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<Json> ParseBody(std::string_view body) {
  JsonLimits limits;
  limits.max_depth = kMaxJsonDepth;
  limits.max_values = kMaxJsonValues;
  auto doc = ReadJson(body, limits);
  if (!doc) return Fail("json: " + doc.error().Message());
  return doc;
}

size_t ParseCost(std::string_view body) {
  // The second bound allows for 400,001 values, one past the limit. Once it is the smaller one,
  // the cost grows only by one byte for each further body byte.
  return std::min(JsonTreeBytesBound(body), body.size() + (kMaxJsonValues + 1) * kJsonBytesPerValue);
}

// Json keeps object members sorted by name, so {"b":1,"a":2} and {"a":2,"b":1} give the same
// digest, as do texts that differ only in spacing.
std::string JsonDigest(const Json& value) {
  // Replacing undecodable bytes keeps dump() from throwing; the reader lets
  // none through anyway.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The length is passed explicitly because the 32 raw bytes may include zeros; the hex text has
  // 64 characters.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// There are three outcomes, so callers must test for an error first and then for nullptr.
Result<const Json*> AsObject(const Json& value, std::string_view path) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return WrongType(value, path, "object");
  return &value;
}

Result<std::string> AsString(const Json& value, std::string_view path) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return WrongType(value, path, "string");
  return value.get<std::string>();
}

Result<const Json*> ObjectField(const Json* parent, std::string_view key, std::string_view path) {
  const Json* v = Child(parent, key);
  if (v == nullptr) return nullptr;
  return AsObject(*v, path);
}

Result<const Json*> ArrayField(const Json* parent, std::string_view key, std::string_view path) {
  const Json* v = Child(parent, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return WrongType(*v, path, "array");
  return v;
}

Status StringField(const Json* parent, std::string_view key, std::string_view path, std::string& out) {
  const Json* v = Child(parent, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(*v, path, "string");
  out = v->get<std::string>();
  return {};
}

Status IntField(const Json* parent, std::string_view key, std::string_view path, int64_t& out) {
  const Json* v = Child(parent, key);
  if (v == nullptr) return {};
  // Checked first: is_number_integer() is also true for unsigned numbers.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // 9223372036854775807 is the largest value accepted; one more would turn negative in the cast.
    if (u > static_cast<uint64_t>(INT64_MAX)) return Failf("json: number out of range for integer field {}", path);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  // The stored type decides, not the value: 3.0 is held as a float and refused although it is
  // whole.
  if (v->is_number_float()) return Failf("json: cannot read non-integer number as integer in field {}", path);
  return WrongType(*v, path, "integer");
}

Status NumberField(const Json* parent, std::string_view key, std::string_view path, double& out) {
  const Json* v = Child(parent, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return WrongType(*v, path, "number");
  // Integers are accepted too, but beyond 2^53 they may be rounded to the nearest double.
  out = v->get<double>();
  return {};
}

const Json* FieldReader::Object(const Json* parent, std::string_view key, std::string_view path) {
  if (!ok()) return nullptr;
  auto v = ObjectField(parent, key, path);
  if (!v) error_ = v.error();
  // An error and an absent field both come back as nullptr; only ok() or Result() tells them
  // apart. Passing that nullptr on as a parent is fine.
  return v.value_or(nullptr);
}

const Json* FieldReader::Array(const Json* parent, std::string_view key, std::string_view path) {
  if (!ok()) return nullptr;
  auto v = ArrayField(parent, key, path);
  if (!v) error_ = v.error();
  return v.value_or(nullptr);
}

void FieldReader::String(const Json* parent, std::string_view key, std::string_view path, std::string& out) {
  // After a failure the read is skipped, so `out` keeps whatever it held before.
  if (ok()) Check(StringField(parent, key, path, out));
}

void FieldReader::Int(const Json* parent, std::string_view key, std::string_view path, int64_t& out) {
  if (ok()) Check(IntField(parent, key, path, out));
}

void FieldReader::Number(const Json* parent, std::string_view key, std::string_view path, double& out) {
  if (ok()) Check(NumberField(parent, key, path, out));
}

void FieldReader::Check(const Status& status) {
  // The ok() test matters for callers that pass in a status of their own: a later error must not
  // replace the first.
  if (ok() && !status) error_ = status.error();
}

// Returns a copy of the error, so it can be called repeatedly. Call it before relying on the
// fields read, since a failed run leaves some of them unset.
Status FieldReader::Result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace talvo::webhook
