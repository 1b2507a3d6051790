/*
 * Accepts loopback connections on one thread, answers each on a thread of its own, and keeps the
 * complete requests for the test to inspect. Bytes go from the socket or TLS session into a
 * per-connection buffer, are cut into head and body, recorded under mu_, given to the handler, and
 * answered with one string. The destructor writes once to an eventfd that no one reads back, so it
 * stays readable and wakes every thread that polls it. A separate helper runs the openssl command
 * to make certificates for the TLS mode.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <strings.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace talvo::testing {
namespace {

// Reading and writing over a plain socket or a TLS session.
struct Conn {
  int fd;
  // Null for plain HTTP, which is what the methods below test to choose the transport. There is no
  // destructor, so Serve must free the session.
  SSL* ssl;

  // TLS errors and end of stream both become -1, while a plain read gives 0 at end of stream, so
  // callers must treat anything not positive as the end.
  long Read(char* buf, size_t n) {
    if (ssl == nullptr) return ::read(fd, buf, n);
    int r = SSL_read(ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return. SSL_write has no such flag and
      // depends on SIGPIPE being ignored by the TestServer constructor.
      long w = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  // Bytes OpenSSL has already decrypted no longer make the descriptor readable, so a poll with
  // some pending could wait for data that is already here.
  bool Pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

}  // namespace

std::string SeenRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "<absent>";
}

// A header sent with an empty value still counts as present, since Header then returns "" and not
// the marker.
bool SeenRequest::HasHeader(const std::string& name) const { return Header(name) != "<absent>"; }

TestServer::TestServer(Handler handler, const std::string& cert_file, const std::string& key_file)
    : handler_(std::move(handler)), stop_fd_(eventfd(0, EFD_CLOEXEC)) {
  // A client that gives up mid-handshake (a failed verification) closes its
  // end while the server may still be writing: the write must fail, not
  // end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!cert_file.empty()) {
    ssl_ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ssl_ctx_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl_ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "test server: cannot load " << cert_file;
    }
  }
  listen_fd_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_.Get(), 64) != 0) {
    ADD_FAILURE() << "test server: cannot listen";
  }
  // The bind used port 0, so the kernel picked a free port; it is read back here for URL and
  // port().
  getsockname(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the new thread uses the listening socket, stop_fd_ and the TLS context
  // at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  uint64_t one = 1;
  ssize_t ignored = write(stop_fd_.Get(), &one, sizeof one);
  (void)ignored;
  // Only the acceptor adds to threads_, so the list is final after this join.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The joins run on a local list with mu_ released: a connection thread may still need mu_ to
    // record a request, and joining it under the lock would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

std::string TestServer::URL(const std::string& path) const {
  return ssl_ctx_ != nullptr ? fmt::format("https://localhost:{}{}", port_, path)
                             : fmt::format("http://127.0.0.1:{}{}", port_, path);
}

int TestServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool TestServer::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_.Get(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
  }
  // Stopping wins when both descriptors are ready. A hang-up or error on fd also returns true and
  // is left for the following read or accept to discover.
  return fds[1].revents == 0;
}

void TestServer::AcceptLoop() {
  while (WaitReadable(listen_fd_.Get())) {
    int fd = accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    int number = ++connections_;
    // fd and number are captured by value, since these locals are gone once the loop moves on.
    threads_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void TestServer::Serve(int fd, int number) {
  UniqueFd owned(fd);
  Conn conn{fd, nullptr};
  if (ssl_ctx_ != nullptr) {
    conn.ssl = SSL_new(ssl_ctx_);
    SSL_set_fd(conn.ssl, fd);
    // A failed handshake leaves the connection counted but no request recorded.
    if (SSL_accept(conn.ssl) != 1) {
      SSL_free(conn.ssl);
      return;
    }
  }
  std::string buffer;
  char chunk[65536];
  auto fill = [&]() {
    if (!conn.Pending() && !WaitReadable(fd)) return false;
    long n = conn.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    // A head can arrive over several reads, and one read can carry more than the head; the surplus
    // stays in buffer for the body or the next request.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    SeenRequest req;
    req.connection = number;
    {
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      size_t eol = head.find("\r\n");
      std::string line = head.substr(0, eol);
      // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so the target is the 6 characters from
      // index 4.
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // eol is the line break before the header about to be read. The last header has no break
      // after it, as head was cut at the blank line, so next becomes npos and ends the loop.
      while (eol != std::string::npos) {
        size_t next = head.find("\r\n", eol + 2);
        std::string h = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers.emplace_back(h.substr(0, colon), value);
        }
        eol = next;
      }
    }
    size_t length = req.HasHeader("Content-Length") ? std::stoul(req.Header("Content-Length")) : 0;
    while (buffer.size() < length) {
      if (!fill()) goto done;
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      // Recorded before the handler and any delay, so a client that has its response can rely on
      // the request being in requests().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    // Called without mu_, so a handler may call requests(); handlers of different connections can
    // run at the same time and must guard state they share.
    CannedResponse resp = handler_(req);
    if (resp.delay.count() > 0) {
      pollfd stop = {stop_fd_.Get(), POLLIN, 0};
      // The delay is a timed poll on stop_fd_: 0 means the time ran out and the answer goes out,
      // while a stop drops it, so the destructor need not sit through a long delay.
      if (poll(&stop, 1, static_cast<int>(resp.delay.count())) != 0) goto done;
    }
    std::string out = fmt::format("HTTP/1.1 {} X\r\n", resp.status);
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    if (resp.content_length) {
      out += fmt::format("Content-Length: {}\r\n", resp.body.size());
    } else {
      out += "Connection: close\r\n";
    }
    out += "\r\n";
    // A HEAD answer keeps the Content-Length of the body but leaves the body out; the client would
    // take those bytes for the start of the next response.
    if (req.method != "HEAD") out += resp.body;
    if (!conn.Write(out) || !resp.content_length) goto done;
  }
done:
  if (conn.ssl != nullptr) {
    // Sends the TLS close notice while the descriptor is still open, which tells the client that a
    // body delimited by closing is complete.
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
}

void MakeCertificate(const std::string& cert_file, const std::string& key_file, const std::string& common_name,
                     const std::string& alt_names, int days) {
  // The arguments land inside single quotes in a shell command, so they must not contain one.
  // -nodes leaves the key unencrypted, so loading it asks for no passphrase.
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '{}' -out '{}' "
      "-days {} -subj '/CN={}' -addext 'subjectAltName={}' 2>/dev/null",
      key_file, cert_file, days, common_name, alt_names);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace talvo::testing
