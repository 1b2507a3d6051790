// Replacing the e-mail addresses inside free text and inside metadata values
// by pseudonyms, so that texts that are sent in clear (SMTP responses,
// metadata) carry no address.
//
// The addresses are those FindAddresses() finds. Each is replaced by what the
// caller's pseudonym function writes for it; an address in angle brackets is
// replaced brackets and all, so "<dave@example.org>: User unknown" becomes
// "<addr:1f3a9c0e7b2d4a65>: User unknown" with the Hasher's pseudonyms. A
// pseudonym holds no "@", so redacting a text twice changes nothing the
// second time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hasher/event_payload.h"

namespace talvo::hasher {

// Appends the pseudonym of `address` (local part, "@", domain, as found in
// the text) to `out`.
using PseudonymFn = std::function<void(std::string_view address, std::string& out)>;

// Whether `text` may hold an address (it holds an "@"); a quick test that
// spares the search in the common case.
inline bool MayHoldAddress(std::string_view text) { return text.find('@') != std::string_view::npos; }

// Writes `text` with its addresses replaced over `out` and returns true; or
// returns false, leaving `out` unchanged, when `text` holds no address.
bool RedactAddresses(std::string_view text, const PseudonymFn& pseudonym, std::string& out);

// Whether a metadata or JSON member name names a message identifier
// ("message_id", "Message-ID", "internet_message_id", "smtp-id", "msgid",
// "mid", in any case, with or without "-", "_" or spaces). A text stored
// under such a name is a message identifier, not an address, and stays.
bool IsMessageIdKey(std::string_view key);

// Replaces, in place, the addresses inside every string of `value` (the value
// itself, or the elements and member values of arrays and objects at any
// depth; member names stay, and so do texts under message-id names). Returns
// whether anything changed.
bool RedactJSONStrings(nlohmann::json& value, const PseudonymFn& pseudonym);

// Whether any string of `metadata`'s values, at any depth, may hold an address.
bool MetadataMayHoldAddress(const PayloadMetadata& metadata);

// RedactJSONStrings over each value of `metadata` (a text under a message-id
// name stays). Returns whether anything changed.
bool RedactMetadata(PayloadMetadata& metadata, const PseudonymFn& pseudonym);

}  // namespace talvo::hasher
