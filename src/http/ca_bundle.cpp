/*
 * Picks the CA file for curl by probing paths in a fixed order; the choice in PickCABundle is kept
 * apart from the real file test, which SystemCABundle supplies.
 */
#include "http/ca_bundle.h"

#include <curl/curl.h>
#include <unistd.h>

#include <array>

namespace talvo::http {

namespace {

// Debian, Ubuntu, Arch, Gentoo; Fedora, RHEL, AlmaLinux, Rocky, CloudLinux;
// the RHEL extraction itself; openSUSE; Alpine and the BSD-style layout.
constexpr std::array<std::string_view, 5> kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

}  // namespace

std::string PickCABundle(std::string_view curl_default, const std::function<bool(const std::string&)>& exists) {
  // Empty here means that curl's own file is usable and needs no override.
  if (!curl_default.empty() && exists(std::string(curl_default))) return {};
  for (std::string_view path : kBundles) {
    if (exists(std::string(path))) return std::string(path);
  }
  return {};
}

const std::string& SystemCABundle() {
  // The initialiser runs once even when several threads call at the same time; a bundle installed
  // later goes unnoticed until the process restarts.
  static const std::string bundle = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string_view built_in = info != nullptr && info->cainfo != nullptr ? info->cainfo : "";
    // A file that exists but can't be read counts as absent.
    return PickCABundle(built_in, [](const std::string& path) { return access(path.c_str(), R_OK) == 0; });
  }();
  return bundle;
}

}  // namespace talvo::http
