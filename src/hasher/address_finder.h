// Finding e-mail addresses inside free text (SMTP response texts, metadata
// values), so that they can be replaced by pseudonyms before the text leaves
// the agent.
//
// What counts as an address: a local part, "@", and a domain.
//   - The local part is either a run of dot-atom characters (RFC 5322 atext:
//     letters, digits and !#$%&'*+-/=?^_`{|}~, dots, and any non-ASCII letter,
//     mark or number) or a quoted string ("john doe"@example.org, with
//     backslash escapes) of at most kMaxQuotedLocalPart bytes. Leading dots and
//     quote-like punctuation glued to the local part ('dave@... , `dave@...)
//     are not part of it.
//   - The domain is a run of labels made of ASCII letters, digits, "-", "_"
//     and non-ASCII letters, marks and numbers, separated by dots, without a
//     trailing dot or hyphen (so "dave@example.org." ends before the final
//     dot), or an address literal in square brackets (dave@[192.0.2.1]). A
//     single-label domain (root@localhost) counts.
//   - Bytes that are not valid UTF-8 count as address characters, so that an
//     address written in a legacy 8-bit charset is still found whole.
// An address written inside angle brackets (<dave@example.org>) is matched
// with its brackets, so the replacement keeps the text's shape.
//
// Message identifiers have the same form as addresses. A match is taken for a
// message identifier, and left out, when
//   (a) a message-id label comes right before it: "Message-ID", "message id",
//       "msgid", "msg-id", "mid" or "queued as" (any case), optionally
//       followed by ":" or "=" and spaces; or
//   (b) the text is a positive SMTP reply (it begins with a 2xx code), the
//       match is in angle brackets, its local part holds at least one digit
//       (generated identifiers always do), the reply's enhanced status code,
//       when present, is not of the addressing class (2.1.x, which servers
//       use when they echo a sender or recipient) and the match is not
//       followed by "..." (the way sendmail echoes addresses). This covers
//       servers that echo the message's Message-ID on acceptance, such as
//       "250 2.6.0 <CAF1x@mail.gmail.com> [InternalId=...] Queued mail for
//       delivery".
// An "@" inside a URL ("https://host/@name", "ftp://user@host") is not an
// address either. Anything else that looks like an address is treated as one: a wrong guess
// hides a message identifier, never reveals an address.
//
// Time: linear in the length of the text. Each byte is looked at a bounded
// number of times (a left scan for a local part stops at the previous "@" or
// match, a quoted local part is bounded in length); there is no backtracking.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace talvo::hasher {

// Longest quoted local part, quotes included, that is recognised (RFC 5321
// limits a local part to 64 octets; escapes may double that).
inline constexpr size_t kMaxQuotedLocalPart = 130;

// Longest address literal, brackets included ("[IPv6:...]").
inline constexpr size_t kMaxAddressLiteral = 64;

struct AddressMatch {
  // The text to replace: the address, with its angle brackets when it has them.
  size_t begin = 0;
  size_t end = 0;
  // The address itself (local part, "@", domain).
  size_t address_begin = 0;
  size_t address_end = 0;
  bool bracketed = false;
};

// Appends to `out` (which it clears first) the addresses of `text`, left to
// right, not overlapping. Message identifiers (see above) are not included.
void FindAddresses(std::string_view text, std::vector<AddressMatch>& out);

}  // namespace talvo::hasher
