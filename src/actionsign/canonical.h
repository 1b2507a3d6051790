// The canonical byte string over which an action is signed. The control
// plane signs the same bytes, so every rule here binds byte for byte:
//   - an object with exactly the members action_id, action_type, expires_at,
//     msp_id, parameters and tenant_id, in that (sorted) order;
//   - no whitespace outside strings;
//   - object members sorted by the raw bytes of their keys at every depth;
//     arrays in their given order;
//   - numbers as doubles in the shortest form that reads back the same, plain
//     within [1e-6, 1e21) and in exponent form outside (1e-7, 1e+21), integral
//     values without a fraction (50), negative zero as -0;
//   - strings with '"' '\\' \b \f \n \r \t escaped, other control bytes as
//     \u00XX, '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 escaped and
//     each byte of invalid UTF-8 as \ufffd;
//   - a null (absent) value as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "actionsign/action.h"

namespace talvo::actionsign {

// The payload bytes of `action` (its signature is not part of them).
std::string buildCanonicalPayload(const Action& action);

// Appends the canonical encoding of `value`. Numbers of every nlohmann kind
// (integer, unsigned, float) are encoded as the double of the same value.
void encodeCanonicalJSON(std::string& out, const nlohmann::json& value);
// The object and array cases of encodeCanonicalJSON.
void encodeCanonicalMap(std::string& out, const nlohmann::json& object);
void encodeCanonicalArray(std::string& out, const nlohmann::json& array);

// Values of a native integer type, written as integers (digits, with '-'
// when negative). JSON decoding never yields these.
void encodeCanonicalInt(std::string& out, long long value);

}  // namespace talvo::actionsign
