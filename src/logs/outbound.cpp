/*
 * Decides from the fields of a Postfix or Exim delivery line whether the mail was bound for
 * another host. Both decisions rest on a textual loopback test, with no address parsing or name
 * lookup.
 */
#include "logs/outbound.h"

namespace talvo::logs {
namespace {

// Folds only `s`, so `prefix` must be in lower case; ContainsNoCase passes this rule on to its
// needle.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view s, std::string_view needle) {
  // Adding to i, rather than subtracting the sizes, avoids unsigned wraparound when the needle is
  // longer than `s`.
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (StartsWithNoCase(s.substr(i), needle)) return true;
  }
  return false;
}

// A suspended destination named in the reply ("connect to host[address]:port")
// that is on this machine.
bool NamesLocalDestination(std::string_view reply) {
  // Tries each bracketed part in turn, since the first may be something else; an unclosed bracket
  // ends the scan.
  for (size_t open = reply.find('['); open != std::string_view::npos; open = reply.find('[', open + 1)) {
    size_t close = reply.find(']', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view inside = reply.substr(open + 1, close - open - 1);
    if (IsLoopbackAddress(inside) || inside.starts_with("private/") || inside.starts_with("public/")) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsLoopbackAddress(std::string_view a) {
  if (StartsWithNoCase(a, "::ffff:")) a.remove_prefix(7);
  if (a.starts_with("127.")) return true;
  return a == "::1" || a == "0:0:0:0:0:0:0:1";
}

bool PostfixDeliveryIsOutbound(std::string_view program, std::string_view relayAddress,
                               std::string_view status, std::string_view reply) {
  if (program == "smtp") return relayAddress.empty() || !IsLoopbackAddress(relayAddress);
  if (program == "error" || program == "qmgr") {
    return status == "deferred" && StartsWithNoCase(reply, "delivery temporarily suspended") &&
           !NamesLocalDestination(reply);
  }
  return false;
}

bool EximDeliveryIsOutbound(EximOutcome outcome, const EximDeliveryFacts& f) {
  // A host on the line settles the matter for every outcome; the transport's name counts only
  // without one.
  if (f.hasHost) return !IsLoopbackAddress(f.hostAddress);
  if (outcome == EximOutcome::kDelivered) return false;
  if (!f.hasTransport) return true;
  return ContainsNoCase(f.transport, "smtp") && !ContainsNoCase(f.transport, "lmtp");
}

}  // namespace talvo::logs
