// The JSON encoder: every byte the agent sends or stores as JSON is written
// here, so that all output follows one set of rules:
//   - strings: '"' and '\\' escaped; \b \f \n \r \t short forms; other control
//     characters, '<' '>' '&', U+2028 and U+2029 as \u00XX / \u2028 / \u2029;
//     invalid UTF-8 bytes become \ufffd;
//   - floats: shortest round-trip decimal; plain notation when the magnitude is
//     in [1e-6, 1e21), exponent notation otherwise ("1e-7", "1e+21");
//     -0 prints as "-0"; NaN and infinities are not JSON (written as null);
//   - integers exactly as they are;
//   - object keys of free-form maps in ascending byte order (the caller writes
//     record fields in their declared order).
// This target depends on nothing but the standard library and nlohmann-json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace talvo::json {

// Appends the quoted, escaped form of `s`.
void AppendString(std::string& out, std::string_view s);
// Appends a float by the rules above.
void AppendDouble(std::string& out, double v);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// Streaming writer into a caller-owned buffer; commas are placed for you.
//
//   std::string buf;
//   Writer w(buf);
//   w.BeginObject();
//   w.Key("count"); w.Int(3);
//   w.Field("name", "x");            // Key + String
//   w.EndObject();
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Inserts already-encoded JSON as one value.
  void Raw(std::string_view encoded);
  // A nlohmann value, with object keys sorted and numbers kept as they are
  // (integers as integers, floats by the float rule).
  void Value(const nlohmann::json& v);

  void Field(std::string_view key, std::string_view v) { Key(key); String(v); }
  void Field(std::string_view key, const char* v) { Key(key); String(v); }
  void Field(std::string_view key, int64_t v) { Key(key); Int(v); }
  void Field(std::string_view key, int v) { Key(key); Int(v); }
  void Field(std::string_view key, bool v) { Key(key); Bool(v); }
  void Field(std::string_view key, double v) { Key(key); Double(v); }

  // Inserts `quoted_key`, a key already written as a JSON string (quotes and
  // escapes included), followed by ':'. For fixed record field names that
  // need no escaping, this skips re-encoding the same text on every record.
  void RawKey(std::string_view quoted_key);

  std::string& Buffer() { return out_; }

 private:
  // Nesting levels whose "needs a comma" flag lives in `shallow_`; deeper
  // levels (only seen in deeply nested free-form values) use `deep_`.
  static constexpr size_t kShallowLevels = 64;

  void BeforeValue();
  void Push();
  void Pop();

  std::string& out_;
  size_t depth_ = 0;         // open objects/arrays
  uint64_t shallow_ = 0;     // bit d-1: level d already holds a value
  std::vector<bool> deep_;   // levels beyond kShallowLevels
  bool after_key_ = false;
};

// The whole encoding of a nlohmann value (see Writer::Value).
std::string Encode(const nlohmann::json& v);

}  // namespace talvo::json
