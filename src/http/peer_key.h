// The key under which a client's connections and memory are counted: its
// IPv4 address ("192.0.2.7"), or for IPv6 its /64 prefix
// ("2001:db8:1:2::/64"), since one IPv6 host is commonly given a whole /64.
// An IPv4-mapped IPv6 address counts as the IPv4 address. Empty for other
// address families.
#pragma once

#include <sys/socket.h>

#include <string>

namespace talvo::http {

std::string PeerKey(const sockaddr* addr);

}  // namespace talvo::http
