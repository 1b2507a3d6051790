// Canonical forms of e-mail addresses and domain names, computed before they
// are hashed, so that spellings of the same address or domain that differ
// only in case, surrounding white space, Unicode composition or (for domains)
// Unicode versus "xn--" Punycode labels give the same hash.
#pragma once

#include <string>
#include <string_view>

namespace talvo::hasher {

// Writes over `out`, in this order:
//   1. `in` without leading and trailing characters of the Unicode
//      White_Space property (inner white space stays);
//   2. every code point replaced by its simple (one-to-one, locale-free)
//      lower-case mapping; each byte that is not part of valid UTF-8 becomes
//      U+FFFD;
//   3. Normalization Form C.
// The whole text is treated alike: nothing is split at "@".
void canonicalize(std::string_view in, std::string& out);

// The canonicalize() form converted label by label (labels are the parts
// between "." characters) to ASCII: a label holding non-ASCII characters
// becomes "xn--" plus its RFC 3492 Punycode encoding; a label that begins
// with "xn--" is decoded and encoded again (a label that decodes to plain
// ASCII becomes that ASCII text); other labels stay. Empty labels and a
// trailing "." are kept, and no IDNA validity rules or length limits apply.
// When any label can't be converted (an "xn--" label that is not valid
// Punycode, or an encoding overflow) the result is the canonicalize() form
// unconverted. Writes over `out`.
void canonicalizeDomain(std::string_view in, std::string& out);

// canonicalize() and canonicalizeDomain() without their pure-ASCII
// shortcuts: every input goes through the Unicode path. They give the same
// results as the functions above for every input, and exist so that tests
// can check the shortcuts against them.
void canonicalizeGeneral(std::string_view in, std::string& out);
void canonicalizeDomainGeneral(std::string_view in, std::string& out);

}  // namespace talvo::hasher
