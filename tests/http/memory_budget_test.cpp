/*
 * Checks how memory for request bodies is counted, from the bare counter up to a running server.
 * MemoryBudget and BudgetLease are tested directly with small numbers, and PeerKey shows which
 * addresses share one allowance. The server tests then open loopback sockets, send raw HTTP and
 * compare replies with the server's in-flight byte count. BudgetServer ties these together: its
 * handler and callbacks write counters that the tests read from their own thread. Bytes are given
 * back on server threads, so the tests poll with Eventually rather than check once.
 */
#include "http/memory_budget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include "http/peer_key.h"
#include "http/server.h"

namespace talvo::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr uint64_t KiB = 1024;

TEST(MemoryBudgetTest, TotalAndPerAddressShares) {
  std::atomic<uint64_t> seen{0};
  // The callback gets the new total, and each step below expects it to match InFlight, refused
  // reservations included.
  MemoryBudget budget({.total = 100, .per_address = 0}, [&](uint64_t n) { seen = n; });
  EXPECT_EQ(budget.PerAddress(), 25u);  // a quarter by default
  struct Step {
    std::string address;
    int64_t n;  // > 0 reserve, < 0 release
    bool want;
    uint64_t in_flight;
  };
  const Step steps[] = {
      {"a", 25, true, 25},           // a's whole share
      {"a", 1, false, 25},           // not one byte more
      {"b", 20, true, 45},
      {"c", 25, true, 70},
      {"d", 25, true, 95},
      {"e", 6, false, 95},           // the total is the bound now
      {"e", 5, true, 100},
      {"a", -10, true, 90},          // a gives some back
      {"e", 10, true, 100},
      {"b", -1000, true, 80},        // more than held: what is held
      {"f", INT64_MAX, false, 80},   // no sum wraps
      {"nobody", -5, true, 80},      // holds nothing: nothing changes
  };
  // The sign of n picks the call. After the last step a holds 15, c 25, d 25 and e 15, which makes
  // the 80 expected in flight.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.address + " " + std::to_string(s.n));
    if (s.n > 0) {
      EXPECT_EQ(budget.TryReserve(s.address, static_cast<uint64_t>(s.n)), s.want);
    } else {
      budget.Release(s.address, static_cast<uint64_t>(-s.n));
    }
    EXPECT_EQ(budget.InFlight(), s.in_flight);
    EXPECT_EQ(seen.load(), s.in_flight);
  }
  // b's entry went away with its last byte, and neither the refused f nor the unknown nobody left
  // one behind.
  EXPECT_EQ(budget.HeldBy("b"), 0u);
  EXPECT_EQ(budget.Holders(), 4u);  // a, c, d, e
}

TEST(MemoryBudgetTest, LeaseGivesEverythingBackHoweverItEnds) {
  MemoryBudget budget({.total = 1000, .per_address = 1000});
  {
    BudgetLease lease(&budget, "x");
    EXPECT_TRUE(lease.Grow(300));
    EXPECT_TRUE(lease.Grow(200));
    // 500 + 501 would be 1001 of 1000. The refused call leaves the 500 already held untouched.
    EXPECT_FALSE(lease.Grow(501));
    EXPECT_EQ(lease.Held(), 500u);
    lease.Shrink(100);
    EXPECT_EQ(budget.InFlight(), 400u);
    BudgetLease moved = std::move(lease);
    EXPECT_EQ(lease.Held(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.Held(), 400u);
    BudgetLease other(&budget, "y");
    EXPECT_TRUE(other.Grow(100));
    other = std::move(moved);  // other's own 100 are given back
    EXPECT_EQ(budget.InFlight(), 400u);
  }
  EXPECT_EQ(budget.InFlight(), 0u);
  EXPECT_EQ(budget.Holders(), 0u);
  // A lease built without a budget has nothing to count against, so even a huge request is
  // granted.
  BudgetLease unbounded;
  EXPECT_TRUE(unbounded.Grow(UINT64_MAX / 2));
}

// An IPv4-mapped IPv6 address gives the same key as the plain IPv4 one, while other IPv6 addresses
// are cut to their first 64 bits.
TEST(PeerKeyTest, AddressesAndPrefixes) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    // The port is set but is absent from the expected key, so connections from one host share a
    // key.
    a.sin_port = htons(1234);
    return PeerKey(reinterpret_cast<sockaddr*>(&a));
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return PeerKey(reinterpret_cast<sockaddr*>(&a));
  };
  EXPECT_EQ(v4("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(v6("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(v6("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(v6("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
  EXPECT_NE(v6("2001:db8:1:3::1"), v6("2001:db8:1:2::1"));
  EXPECT_EQ(PeerKey(nullptr), "");
}

// A connection to the server on loopback from `source` (any 127.x address).
int ConnectFrom(uint16_t port, const char* source = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  // Binding before connect fixes the source address the server will see. The port is left at 0, so
  // the kernel picks one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take fewer bytes than offered, so the rest is offered again. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the server closes the connection or is quiet for `quiet`.
struct Reply {
  std::string text;
  bool closed = false;
};
Reply ReadReply(int fd, std::chrono::milliseconds quiet = 500ms) {
  Reply r;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh after each piece, so `quiet` bounds the gap between pieces and not
    // the whole read.
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.text.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// The declared length is independent of the body given, so a test can announce bytes it does not
// send.
std::string Post(size_t length, std::string_view body = "") {
  return "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
         std::string(body);
}

// Polls `f` for up to two seconds (the server gives bytes back on its own
// threads as connections end).
template <typename F>
bool Eventually(F f) {
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// The handler and callbacks hold `this`, so the object must stay where it was built.
struct BudgetServer {
  std::atomic<int> handled{0};
  std::atomic<int> overloaded{0};
  std::atomic<uint64_t> gauge{0};
  // Bytes the handler asks of its lease beside the body, and whether it got
  // them.
  std::atomic<uint64_t> handler_grows{0};
  // Declared last and so destroyed first: the server goes while the counters its callbacks write
  // to still exist.
  std::unique_ptr<Server> server;

  explicit BudgetServer(ServerOptions options) {
    Router router;
    router.Handle("POST", "/in", [this](const ServerRequest& r) {
      ++handled;
      // With handler_grows at 0 the lease is not touched, so the handler adds nothing to the
      // body's share.
      if (handler_grows > 0 && !r.memory->Grow(handler_grows)) return ServerResponse::Overloaded();
      return ServerResponse{200, {}, "got " + std::to_string(r.body.size())};
    });
    options.addr = "127.0.0.1:0";
    options.on_overloaded = [this](const ServerRequest&) { ++overloaded; };
    options.on_inflight_bytes = [this](uint64_t n) { gauge = n; };
    auto s = Server::Listen(std::move(options), std::move(router));
    EXPECT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }
  uint16_t Port() const { return server->Port(); }
  bool Drained() const { return server->InFlightBytes() == 0 && gauge == 0; }
};

TEST(ServerMemoryTest, NothingStaysCountedAfterFinishedRefusedOrAbortedRequests) {
  // The address limit equals the total, so a single client can reach the total.
  BudgetServer s({.max_body_bytes = 16 << 20, .max_inflight_bytes = 1024 * KiB, .max_inflight_bytes_per_address = 1024 * KiB});
  struct Case {
    std::string name;
    std::function<void(uint16_t)> run;
  };
  const Case cases[] = {
      {"finished",
       [](uint16_t port) {
         int fd = ConnectFrom(port);
         ASSERT_TRUE(SendAll(fd, Post(600 * KiB, std::string(600 * KiB, 'a'))));
         EXPECT_THAT(ReadReply(fd).text, HasSubstr("got 614400"));
         close(fd);
       }},
      {"Content-Length past the budget: 503 before the body is read",
       [](uint16_t port) {
         int fd = ConnectFrom(port);
         // One KiB past the limit, with no body sent: the answer has to come from the header
         // alone.
         ASSERT_TRUE(SendAll(fd, Post(1025 * KiB)));
         Reply r = ReadReply(fd);
         EXPECT_THAT(r.text, StartsWith("HTTP/1.1 503"));
         EXPECT_THAT(r.text, HasSubstr("Retry-After: 5"));
         EXPECT_TRUE(r.closed);
         close(fd);
       }},
      {"Content-Length of 2^63",
       [](uint16_t port) {
         int fd = ConnectFrom(port);
         ASSERT_TRUE(SendAll(fd, Post(uint64_t{1} << 63)));
         EXPECT_THAT(ReadReply(fd).text, StartsWith("HTTP/1.1 503"));
         close(fd);
       }},
      {"client gone in the middle of the body",
       [](uint16_t port) {
         int fd = ConnectFrom(port);
         // 800 KiB are announced and 100 KiB sent, so the request is still waiting for its body
         // when the socket closes.
         ASSERT_TRUE(SendAll(fd, Post(800 * KiB, std::string(100 * KiB, 'a'))));
         std::this_thread::sleep_for(50ms);
         close(fd);
       }},
      {"chunked body that outgrows the budget is cut",
       [](uint16_t port) {
         int fd = ConnectFrom(port);
         // Chunk sizes are hexadecimal: 10000 is 65536 bytes, or 64 KiB.
         std::string chunk = "10000\r\n" + std::string(64 * KiB, 'a') + "\r\n";
         ASSERT_TRUE(SendAll(fd, "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
         // 40 chunks would make 2560 KiB against a limit of 1024. The server may close midway, so
         // a failed send ends the loop and is no test failure.
         for (int i = 0; i < 40; ++i) {
           if (!SendAll(fd, chunk)) break;
         }
         EXPECT_TRUE(ReadReply(fd).closed);
         close(fd);
       }},
      {"chunked body within the budget",
       [](uint16_t port) {
         int fd = ConnectFrom(port);
         std::string chunk = "10000\r\n" + std::string(64 * KiB, 'a') + "\r\n";
         std::string req = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 5; ++i) req += chunk;
         ASSERT_TRUE(SendAll(fd, req + "0\r\n\r\n"));
         EXPECT_THAT(ReadReply(fd).text, HasSubstr("got 327680"));
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(s.Port());
    // Waiting here keeps one case's bytes from counting against the next.
    EXPECT_TRUE(Eventually([&] { return s.Drained(); })) << s.server->InFlightBytes();
  }
  EXPECT_EQ(s.overloaded.load(), 3);  // two 503s and the cut chunked body
  // The finished request and the small chunked one; the others end before their handler runs.
  EXPECT_EQ(s.handled.load(), 2);
}

TEST(ServerMemoryTest, HandlerShareIsCountedUntilItReturns) {
  BudgetServer s({.max_body_bytes = 16 << 20, .max_inflight_bytes = 1024 * KiB, .max_inflight_bytes_per_address = 1024 * KiB});
  s.handler_grows = 900 * KiB;
  int fd = ConnectFrom(s.Port());
  // 100 KiB body + 900 KiB: fits.
  ASSERT_TRUE(SendAll(fd, Post(100 * KiB, std::string(100 * KiB, 'a'))));
  EXPECT_THAT(ReadReply(fd).text, HasSubstr("got 102400"));
  close(fd);
  EXPECT_TRUE(Eventually([&] { return s.Drained(); }));
  // 200 KiB body + 900 KiB: the handler's share does not fit.
  fd = ConnectFrom(s.Port());
  ASSERT_TRUE(SendAll(fd, Post(200 * KiB, std::string(200 * KiB, 'a'))));
  Reply r = ReadReply(fd);
  EXPECT_THAT(r.text, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(r.text, HasSubstr("Retry-After: 5"));
  close(fd);
  EXPECT_TRUE(Eventually([&] { return s.Drained(); }));
}

TEST(ServerMemoryTest, OneAddressHoldsAtMostItsShareAndItsConnections) {
  // No address share is given, so it is a quarter of the total: 1024 / 4 = 256 KiB.
  BudgetServer s({.max_inflight_bytes = 1024 * KiB, .max_connections_per_address = 4});
  // 127.0.0.1 holds 200 of its 256 KiB with a body still arriving.
  int holder = ConnectFrom(s.Port(), "127.0.0.1");
  ASSERT_TRUE(SendAll(holder, Post(200 * KiB, "partial")));
  // Seven body bytes were sent, yet the whole announced length is counted.
  ASSERT_TRUE(Eventually([&] { return s.server->InFlightBytes() == 200 * KiB; }));
  // Another 100 KiB from the same address passes its share: 503.
  int same = ConnectFrom(s.Port(), "127.0.0.1");
  // 200 + 100 = 300 KiB passes the share of 256 although the total of 1024 has room.
  ASSERT_TRUE(SendAll(same, Post(100 * KiB)));
  EXPECT_THAT(ReadReply(same).text, StartsWith("HTTP/1.1 503"));
  close(same);
  // The same from other addresses is served.
  for (const char* other : {"127.0.0.2", "127.0.0.3"}) {
    int fd = ConnectFrom(s.Port(), other);
    ASSERT_GE(fd, 0) << other;
    ASSERT_TRUE(SendAll(fd, Post(100 * KiB, std::string(100 * KiB, 'b'))));
    EXPECT_THAT(ReadReply(fd).text, HasSubstr("got 102400")) << other;
    close(fd);
  }
  // Connections: 127.0.0.1 has one open; three more are let in, the fifth is
  // closed at once, and other addresses are still let in.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(ConnectFrom(s.Port(), "127.0.0.1"));
  // Gives the server time to take in these three before the next one arrives.
  std::this_thread::sleep_for(100ms);
  int fifth = ConnectFrom(s.Port(), "127.0.0.1");
  // The kernel completes the connection before the server decides, so the refusal shows as a close
  // and not as a failed connect.
  ASSERT_GE(fifth, 0);
  Reply refused = ReadReply(fifth, 1s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.text, "");
  close(fifth);
  int other = ConnectFrom(s.Port(), "127.0.0.4");
  ASSERT_TRUE(SendAll(other, Post(5, "hello")));
  EXPECT_THAT(ReadReply(other).text, HasSubstr("got 5"));
  close(other);
  for (int fd : idle) close(fd);
  close(holder);
  EXPECT_TRUE(Eventually([&] { return s.Drained(); }));
}

}  // namespace
}  // namespace talvo::http
