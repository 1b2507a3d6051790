// Shared pieces of the cloud tests: a TLS certificate for "localhost", RSA
// and EC keys made with the openssl command line, JWT checks done by the
// openssl command line (independent of the code under test), and a logger
// that records what is logged.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace talvo::cloud::testing {

using talvo::testing::CannedResponse;
using talvo::testing::SeenRequest;
using talvo::testing::TestServer;

// A certificate and key for "localhost", made once per process.
struct TLSFiles {
  std::string cert;
  std::string key;
};
const TLSFiles& LocalhostTLS();

// Keys made once per process with the openssl command line (PEM text).
const std::string& RSAKeyPKCS8();
const std::string& RSAKeyPKCS1();
const std::string& RSAPublicKey();  // of the RSA key above
const std::string& ECKeyPKCS8();

// True when `jwt`'s signature verifies with RSAPublicKey() by `openssl dgst`.
bool VerifiedByOpenSSL(const std::string& jwt);
// The decoded header and claims of a compact JWT.
std::string JWTPart(const std::string& jwt, int index);

// A value of an "a=b&c=d" form body, unescaped; "" when absent.
std::string FormValue(const std::string& body, const std::string& key);

class CaptureLogger : public log::Logger {
 public:
  struct Record {
    log::Level level;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level level, std::string_view msg, std::span<const log::Field> fields) override;
  std::vector<Record> records();
  // Every record as one line of text (message and field values).
  std::string AllText();

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CaptureLogger& logger() { return *capture_; }

 private:
  std::shared_ptr<log::Logger> previous_;
  std::shared_ptr<CaptureLogger> capture_;
};

// A body of `n` bytes of JSON-ish text.
std::string FilledBody(size_t n);

}  // namespace talvo::cloud::testing
