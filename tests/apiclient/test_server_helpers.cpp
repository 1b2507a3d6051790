/*
 * Runs the loopback server on one background thread that accepts a connection, reads a request,
 * records it, calls the handler and sends the reply. The listening socket and an eventfd are
 * polled together, so the destructor can wake the thread at whichever wait it is in. The request
 * list is shared with the test's thread and guarded by mu_, while the handler runs on the server
 * thread without that lock.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace talvo::apiclient::testing {
namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into port.
// The socket isn't listening yet; that is left to the caller.
int LoopbackSocket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Names are stored in lower case and compared exactly. An empty header also gives "", so use
// HasHeader to tell it from an absent one.
std::string SeenRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

bool SeenRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

TestServer::TestServer(std::vector<Reply> replies)
    : TestServer([replies = std::move(replies), next = size_t{0}](const SeenRequest&) mutable {
        // The index stops at the last reply: with two replies, requests 1, 2 and 3 get entries 0,
        // 1 and 1. The list must hold at least one reply.
        Reply r = replies[std::min(next, replies.size() - 1)];
        ++next;
        return r;
      }) {}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = LoopbackSocket(port_);
  if (listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Serve reads the descriptors and the handler set above.
  thread_ = std::thread([this] { Serve(); });
}

TestServer::~TestServer() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  // The eventfd is not read back, so it stays readable and ends both poll loops. Joining comes
  // before the closes, or the thread could still be polling closed descriptors.
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::string TestServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<SeenRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Looked at before accepting, so waiting connections don't delay the shutdown.
    if (fds[1].revents != 0) return;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    HandleConnection(conn);
    close(conn);
  }
}

void TestServer::HandleConnection(int fd) {
  std::string data;
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  char buf[8192];
  for (;;) {
    // The request is complete once the head, its four-byte blank line and the body are in. For a
    // head of 14 bytes without a body that is at 18 bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Gives up after five seconds without data, or at shutdown; such a request is not recorded.
    if (poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string_view head(data.data(), header_end);
      size_t pos = head.find("\r\n");
      while (pos != std::string_view::npos) {
        size_t next = head.find("\r\n", pos + 2);
        // Takes the text between two line ends. In "GET / HTTP/1.1\r\nHost: x" pos is 14, so the
        // line starts at 16.
        std::string_view line = head.substr(pos + 2, next == head.npos ? head.npos : next - pos - 2);
        if (size_t colon = line.find(':'); colon != line.npos &&
                                           Lower(std::string(line.substr(0, colon))) == "content-length") {
          content_length = std::stoul(std::string(line.substr(colon + 1)));
        }
        pos = next;
      }
    }
  }

  SeenRequest req;
  std::string_view head(data.data(), header_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives two characters from index 4:
  // "/a".
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos) {
    size_t next = head.find("\r\n", line_end + 2);
    std::string_view line =
        head.substr(line_end + 2, next == head.npos ? head.npos : next - line_end - 2);
    if (size_t colon = line.find(':'); colon != line.npos) {
      req.headers.emplace_back(Lower(std::string(line.substr(0, colon))), Trim(line.substr(colon + 1)));
    }
    line_end = next;
  }
  req.body = data.substr(header_end + 4, content_length);
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply goes out, so a client that has its answer finds the request in
    // Requests().
    requests_.push_back(req);
  }

  Reply reply = handler_(req);
  // These two headers are written here, so a reply that lists them too would send them twice.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                reply.status, Reason(reply.status), reply.body.size());
  for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  out += reply.body;
  size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE.
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string RefusedURL() {
  int port = 0;
  int fd = LoopbackSocket(port);
  close(fd);  // bound, never listened on, and closed: connecting is refused
  return fmt::format("http://127.0.0.1:{}", port);
}

}  // namespace talvo::apiclient::testing
