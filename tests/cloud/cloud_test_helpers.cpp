/*
 * Supplies the cloud tests with key material, token checks and captured logs. The generated files
 * share one temporary directory per process, and function-level statics build the keys and the
 * certificate on first use. The PKCS#1 and public keys are derived from the file that the PKCS#8
 * call leaves on disk, so they make that call first, and signature checks depend on the public
 * key's file in the same way. ScopedCapture installs a CaptureLogger as the default logger and
 * puts the previous one back when it ends.
 */
#include "cloud_test_helpers.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/codec.h"
#include "http/client.h"

namespace talvo::cloud::testing {
namespace {

talvo::testing::TempDir& Dir() {
  // The object is deliberately left undestroyed, so the paths handed out stay usable until the
  // process ends.
  static auto* dir = new talvo::testing::TempDir();
  return *dir;
}

std::string RunOpenSSL(const std::string& args, const std::string& out_name) {
  std::string out = Dir().File(out_name);
  std::string cmd = fmt::format("openssl {} -out '{}' 2>/dev/null", args, out);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return talvo::testing::ReadTestFile(out);
}

}  // namespace

const TLSFiles& LocalhostTLS() {
  static TLSFiles files = [] {
    TLSFiles f{Dir().File("cert.pem"), Dir().File("key.pem")};
    talvo::testing::MakeCertificate(f.cert, f.key, "localhost", "DNS:localhost,IP:127.0.0.1");
    return f;
  }();
  return files;
}

const std::string& RSAKeyPKCS8() {
  static std::string key =
      RunOpenSSL("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048", "rsa8.pem");
  return key;
}

const std::string& RSAKeyPKCS1() {
  static std::string key = [] {
    RSAKeyPKCS8();
    return RunOpenSSL(fmt::format("rsa -traditional -in '{}'", Dir().File("rsa8.pem")), "rsa1.pem");
  }();
  return key;
}

const std::string& RSAPublicKey() {
  static std::string key = [] {
    RSAKeyPKCS8();
    return RunOpenSSL(fmt::format("pkey -pubout -in '{}'", Dir().File("rsa8.pem")), "rsapub.pem");
  }();
  return key;
}

const std::string& ECKeyPKCS8() {
  static std::string key = RunOpenSSL("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ec.pem");
  return key;
}

bool VerifiedByOpenSSL(const std::string& jwt) {
  // Called for its side effect: it leaves rsapub.pem on disk for the command below.
  RSAPublicKey();
  size_t last = jwt.rfind('.');
  if (last == std::string::npos) return false;
  auto signature = Base64URLDecode(jwt.substr(last + 1));
  if (!signature) return false;
  std::string input_file = Dir().File("jwt_input");
  std::string sig_file = Dir().File("jwt_sig");
  // A compact JWT's signature covers "header.claims", which is everything before the last dot.
  talvo::testing::WriteTestFile(input_file, jwt.substr(0, last));
  talvo::testing::WriteTestFile(sig_file, *signature);
  std::string cmd = fmt::format("openssl dgst -sha256 -verify '{}' -signature '{}' '{}' >/dev/null 2>&1",
                                Dir().File("rsapub.pem"), sig_file, input_file);
  return std::system(cmd.c_str()) == 0;
}

std::string JWTPart(const std::string& jwt, int index) {
  size_t begin = 0;
  // For "h.c.s", index 1 steps past the first dot to offset 2 and decodes "c". `index` must not
  // exceed the number of dots.
  for (int i = 0; i < index; ++i) begin = jwt.find('.', begin) + 1;
  size_t end = jwt.find('.', begin);
  auto decoded = Base64URLDecode(jwt.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  return decoded ? *decoded : "<undecodable>";
}

std::string FormValue(const std::string& body, const std::string& key) {
  size_t pos = 0;
  // The first match wins. In "a=b&c=d" the first pair ends at 3 and the next starts at 4; pairs
  // without '=' are passed over.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) {
      auto value = http::QueryUnescape(pair.substr(eq + 1));
      return value ? *value : "<bad escape>";
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

void CaptureLogger::Write(log::Level level, std::string_view msg, std::span<const log::Field> fields) {
  Record r{level, std::string(msg), {}};
  for (const auto& f : fields) {
    std::string text;
    // At most one of these tests matches; a value of another type is recorded as empty text.
    if (auto* s = std::get_if<std::string>(&f.value)) text = *s;
    if (auto* e = std::get_if<Error>(&f.value)) text = e->Message();
    if (auto* d = std::get_if<Duration>(&f.value)) text = FormatDuration(*d);
    if (auto* i = std::get_if<int64_t>(&f.value)) text = std::to_string(*i);
    if (auto* u = std::get_if<uint64_t>(&f.value)) text = std::to_string(*u);
    r.fields.emplace_back(f.key, text);
  }
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}

std::vector<CaptureLogger::Record> CaptureLogger::records() {
  std::lock_guard lock(mu_);
  return records_;
}

std::string CaptureLogger::AllText() {
  std::string all;
  for (const Record& r : records()) {
    all += r.msg;
    for (const auto& [k, v] : r.fields) all += " " + k + "=" + v;
    all += "\n";
  }
  return all;
}

ScopedCapture::ScopedCapture() : previous_(log::Default()), capture_(std::make_shared<CaptureLogger>()) {
  log::SetDefault(capture_);
}
// Captures that overlap must end in reverse order, or an older logger is put back too early.
ScopedCapture::~ScopedCapture() { log::SetDefault(previous_); }

std::string FilledBody(size_t n) {
  std::string body = "{\"error\":\"";
  while (body.size() + 2 < n) body.push_back('x');
  body += "\"}";
  // For n = 20 the opening takes 10 bytes, the filler brings it to 18 and the closing makes 20.
  // Below 12 the cut removes part of the JSON itself.
  return body.substr(0, n);
}

}  // namespace talvo::cloud::testing
