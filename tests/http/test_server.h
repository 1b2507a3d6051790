// A small HTTP/1.1 test server (plain or TLS) that records what it receives.
// Each connection gets its own thread; keep-alive is honoured, so tests can
// count the connections a client opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "core/file.h"

namespace talvo::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on

  // First value of the header named `name` (any case); "<absent>" when none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  bool content_length = true;          // false: body delimited by closing the connection
};

class TestServer {
 public:
  using Handler = std::function<CannedResponse(const SeenRequest&)>;
  // Plain HTTP when cert_file is empty, TLS otherwise. Listens on 127.0.0.1.
  explicit TestServer(Handler handler, const std::string& cert_file = "", const std::string& key_file = "");
  ~TestServer();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" or "https://localhost:<port><path>".
  std::string URL(const std::string& path) const;
  int connections() const;
  std::vector<SeenRequest> requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int number);
  // Waits until `fd` is readable or the server stops; false when stopping.
  bool WaitReadable(int fd) const;

  Handler handler_;
  SSL_CTX* ssl_ctx_ = nullptr;
  UniqueFd listen_fd_;
  UniqueFd stop_fd_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  int connections_ = 0;               // guarded by mu_
  std::vector<SeenRequest> requests_;  // guarded by mu_
  std::vector<std::thread> threads_;   // guarded by mu_
  std::thread acceptor_;
};

// Writes a self-signed certificate and its key (EC P-256, valid for `days`)
// for the given subjectAltName list, e.g. "DNS:localhost,IP:127.0.0.1".
void MakeCertificate(const std::string& cert_file, const std::string& key_file, const std::string& common_name,
                     const std::string& alt_names, int days = 1);

}  // namespace talvo::testing
