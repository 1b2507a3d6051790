/*
 * Checks which CA bundle path is chosen. PickCABundle gets curl's default path and a predicate
 * that answers from a fixed set of names, so the outcome does not depend on the files of the
 * machine running the test.
 */
#include "http/ca_bundle.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace talvo::http {
namespace {

struct Case {
  const char* name;
  std::string curl_default;
  std::set<std::string> files;
  // Empty means that curl's own setting stays, either because its file exists or because no
  // candidate does.
  std::string want;
};

TEST(CABundle, CurlsOwnBundleWinsThenTheDistributionsPlacesInOrder) {
  const std::vector<Case> cases = {
      {"Debian: curl's own path exists", "/etc/ssl/certs/ca-certificates.crt",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}, ""},
      {"RHEL family: Debian's path is missing", "/etc/ssl/certs/ca-certificates.crt",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"RHEL without the compatibility link", "/etc/ssl/certs/ca-certificates.crt",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"openSUSE", "/etc/ssl/certs/ca-certificates.crt", {"/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem"},
      {"curl without a built-in path", "", {"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem"},
      {"no bundle anywhere: curl's default and its error stay", "/etc/ssl/certs/ca-certificates.crt", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    std::string got = PickCABundle(c.curl_default, [&](const std::string& path) {
      asked.push_back(path);
      return c.files.contains(path);
    });
    EXPECT_EQ(got, c.want) << c.name;
    // Looks at the probes as well as the answer: with an empty curl default, asking about the
    // empty path would fail here.
    for (const std::string& path : asked) EXPECT_TRUE(path.starts_with("/etc/")) << c.name << ": " << path;
  }
}

}  // namespace
}  // namespace talvo::http
