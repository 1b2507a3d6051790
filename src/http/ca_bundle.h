// The file of the system's trusted roots that TLS verification reads.
//
// libcurl carries the path of its distribution's CA bundle
// (/etc/ssl/certs/ca-certificates.crt on Debian). A libcurl built for one
// distribution and run on another (the portable build on the RPM family,
// whose bundle is /etc/pki/tls/certs/ca-bundle.crt) finds no file there and
// would fail every TLS connection. SystemCABundle() names the file to use
// instead: curl's own path when it exists, else the first existing bundle of
// the usual places, else nothing (curl keeps its default, and its error says
// which file it missed).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace talvo::http {

// The bundle for CURLOPT_CAINFO, or empty to leave curl's default. Looked up
// once per process.
const std::string& SystemCABundle();

// The choice itself: curl's built-in path (may be empty), then the known
// places, each tried with `exists`.
std::string PickCABundle(std::string_view curl_default, const std::function<bool(const std::string&)>& exists);

}  // namespace talvo::http
