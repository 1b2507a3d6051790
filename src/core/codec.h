// Small codecs: hexadecimal, standard padded Base64, secure random bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvo {

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case; an odd length or a non-hex character is an
// error ("encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string").
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view bytes);
// Standard alphabet, padding required; anything else is an error
// ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (JWT segments).
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

// `n` bytes from the operating system's secure random source.
std::string RandomBytes(size_t n);

}  // namespace talvo
