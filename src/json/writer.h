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
  void Key(std::string_view key) {
    BeforeValue();
    AppendString(out_, key);
    out_.push_back(':');
    after_key_ = true;
  }

  void String(std::string_view v) {
    BeforeValue();
    AppendString(out_, v);
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Inserts already-encoded JSON as one value.
  void Raw(std::string_view encoded) {
    BeforeValue();
    out_.append(encoded);
  }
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
  void RawKey(std::string_view quoted_key) {
    BeforeValue();
    out_.append(quoted_key);
    out_.push_back(':');
    after_key_ = true;
  }

  std::string& Buffer() { return out_; }

 private:
  // Nesting levels whose "needs a comma" flag lives in `shallow_`; deeper
  // levels (only seen in deeply nested free-form values) use `deep_`.
  static constexpr size_t kShallowLevels = 64;

  // Writes the comma that goes before a value (and before a key): none
  // right after a key, for the first value of a container, or at the top.
  // Defined here because every key and value of every record passes through
  // it: inlined, the fixed keys of a record cost a few moves each.
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (depth_ > kShallowLevels) return BeforeDeepValue();
    uint64_t bit = uint64_t{1} << (depth_ - 1);
    if (shallow_ & bit) out_.push_back(',');
    shallow_ |= bit;
  }
  void BeforeDeepValue();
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
