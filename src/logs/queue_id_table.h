// QueueIDTable<Entry>: the correlation table of a log parser, keyed by the
// queue, message or envelope ID that the mail server writes on every line of
// a message. Every line looks its ID up: the IDs are hashed with the hash for
// short texts, and looked up by string_view, without making a string of them.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "core/short_hash.h"

namespace talvo::logs {

template <typename Entry>
using QueueIDTable = std::unordered_map<std::string, Entry, ShortTextHash, std::equal_to<>>;

}  // namespace talvo::logs
