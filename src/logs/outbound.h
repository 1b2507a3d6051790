// Which delivery lines of a mail log are mail leaving the server.
//
// On a hosting server most deliveries are inbound: mail from outside handed
// to a local mailbox, or to a content filter on loopback that hands it back.
// Only a delivery that went (or was meant to go) to another host makes an
// event; the rules below rest on what each MTA writes.
//
// Postfix (the program is the word before "[pid]" in the line's tag):
//   - "smtp" to a relay whose bracketed address is not on loopback, or with
//     relay=none (the attempt reached no host: an unresolvable domain, a dead
//     MX): outbound. "smtp" to a loopback relay is a content filter
//     (amavis at 127.0.0.1:10024) or a local relay: not outbound.
//   - "error" or "qmgr" deferring with "delivery temporarily suspended" (the
//     destination was found dead by an earlier attempt; Postfix's "retry"
//     service runs the error program): outbound, unless the reply names a
//     loopback or private/ / public/ socket destination.
//   - "local", "virtual", "lmtp", "pipe", "discard", "error" otherwise:
//     local deliveries (their relay is local, virtual, dovecot, a socket, or
//     a loopback LMTP server): not outbound.
// Exim (the delivery line's own fields):
//   - "=>" or "->" with "H=host [address]" where the address is not on
//     loopback: outbound. Without such an H= the transport was local
//     (appendfile, pipe, autoreply, LMTP to a socket), and a loopback H= is a
//     content filter or a local relay: not outbound.
//   - "**" or "==" with "H=host [address]": as above. Without it, a line
//     naming a transport (T=) is outbound when the transport's name says SMTP
//     ("smtp" in it, "lmtp" not: remote_smtp, dkim_remote_smtp,
//     remote_smtp_smarthost), since local transports fail without a host
//     too; a line without T= failed or was deferred while routing (an
//     unrouteable domain, MX records pointing nowhere): outbound.
#pragma once

#include <string_view>

namespace talvo::logs {

// 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8, as an MTA
// writes them between brackets.
bool IsLoopbackAddress(std::string_view address);

// `relayAddress` is "" for relay=none.
bool PostfixDeliveryIsOutbound(std::string_view program, std::string_view relayAddress,
                               std::string_view status, std::string_view reply);

enum class EximOutcome { kDelivered, kFailed, kDeferred };

struct EximDeliveryFacts {
  bool hasHost = false;          // "H=name [address]" on the line
  std::string_view hostAddress;  // between the brackets
  bool hasTransport = false;     // "T=" on the line
  std::string_view transport;
};

bool EximDeliveryIsOutbound(EximOutcome outcome, const EximDeliveryFacts& facts);

}  // namespace talvo::logs
