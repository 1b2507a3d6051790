// A tiny loopback HTTP/1.1 server for the API client tests. It answers one
// connection at a time, one request per connection ("Connection: close"),
// with what a handler returns, and records every request it saw.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::apiclient::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // the request target as sent, e.g. "/api/agent/ack/x"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header named `name` (lower case), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestServer(Handler handler);
  // Answers with `replies` in turn; the last one repeats.
  explicit TestServer(std::vector<Reply> replies);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::vector<SeenRequest> Requests() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

// A loopback URL on which nothing listens: connections are refused.
std::string RefusedURL();

}  // namespace talvo::apiclient::testing
