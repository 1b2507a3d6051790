/*
 * Turns a socket address into the text that clients are grouped by, reading the family first to
 * choose the structure behind the pointer.
 */
#include "http/peer_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace talvo::http {

std::string PeerKey(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
  }
  if (addr->sa_family != AF_INET6) return {};
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  // A mapped address carries its IPv4 address in the last four of sixteen bytes.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    return text;
  }
  // The lower eight bytes stay zero, so 2001:db8:1:2::5 and 2001:db8:1:2::9 share a key.
  in6_addr prefix{};
  std::memcpy(prefix.s6_addr, in6->sin6_addr.s6_addr, 8);
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace talvo::http
