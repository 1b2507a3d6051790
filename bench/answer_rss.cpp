// Peak RSS of the API client while it takes poll and ingest answers of a
// given size from a loopback service.
//
//   talvo_bench_answer_rss [bytes ...]     (default: the largest accepted
//                                          answer, then 60 MB)
//
// For each size, the service answers every poll with a valid JSON object of
// exactly that many bytes: one action plus a padding member the decoder does
// not read. The program polls 20 times and prints whether the answers were
// accepted and the process's peak and current RSS afterwards.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apiclient/client.h"

namespace {

std::string Answer(size_t size) {
  std::string head = R"({"actions":[{"id":"a1","type":"t","parameters":{"p":"v"}}],"padding":")";
  std::string tail = "\"}";
  if (size < head.size() + tail.size()) size = head.size() + tail.size();
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Answers every request on 127.0.0.1 with `body` (one request per connection).
class Service {
 public:
  explicit Service(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Service() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void Serve() {
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                   body_.size());
    while (!stop_) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      WriteAll(conn, head);
      WriteAll(conn, body_);
      ::close(conn);
    }
  }
  static void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

long CurrentRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long PeakRSSKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {talvo::apiclient::Client::kMaxAnswerBytes, 60u << 20};

  fmt::print("start: peak RSS {} KiB, current {} KiB\n", PeakRSSKiB(), CurrentRSSKiB());
  for (size_t size : sizes) {
    Service service(Answer(size));
    talvo::apiclient::ClientConfig cfg;
    cfg.ingestion_url = service.URL();
    cfg.control_plane_url = service.URL();
    cfg.bearer_token = "agent:token";
    cfg.version = "bench";
    cfg.wait = [](const talvo::Context&, talvo::Duration) { return true; };  // no back-off sleeps
    auto client = talvo::apiclient::Client::New(std::move(cfg));
    if (!client) {
      fmt::print(stderr, "client: {}\n", client.error().Message());
      return 1;
    }
    int accepted = 0;
    std::string error;
    for (int i = 0; i < 20; ++i) {
      auto got = (*client)->Poll(talvo::Context::Background());
      if (got && got->actions.size() == 1) {
        ++accepted;
      } else if (!got) {
        error = got.error().Message();
      }
    }
    fmt::print("answer {} bytes: {}/20 accepted{}; peak RSS {} KiB, current {} KiB\n", size, accepted,
               error.empty() ? "" : " (" + error.substr(0, 120) + ")", PeakRSSKiB(), CurrentRSSKiB());
  }
  return 0;
}
