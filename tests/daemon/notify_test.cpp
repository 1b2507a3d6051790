/*
 * Checks the systemd notification protocol from the receiving side. The watchdog interval and the
 * socket path come from environment variables, which the tests change through a scoped helper that
 * puts the old values back. A datagram socket bound in a temporary directory plays the service
 * manager.
 */
#include "daemon/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talvo::daemon::notify {
namespace {

// Sets (or, for nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The variable counts microseconds, so 1000000 is 1 s and gives 500 ms, and 600000000 is 10 min
// and gives 5 min. Zero means no pings.
TEST(WatchdogPingInterval, IsHalfTheIntervalForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec, pid;
    Duration want;
  } cases[] = {
      {std::nullopt, std::nullopt, Duration::zero()},
      {"1000000", std::nullopt, std::chrono::milliseconds(500)},
      {"600000000", self, std::chrono::minutes(5)},
      {"1000000", "1", Duration::zero()},  // meant for another process
      {"0", std::nullopt, Duration::zero()},
      {"soon", std::nullopt, Duration::zero()},
  };
  for (const Case& c : cases) {
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(WatchdogPingInterval(), c.want) << c.usec.value_or("unset") << " " << c.pid.value_or("unset");
  }
}

TEST(ReloadingMessage, CarriesTheMonotonicClockInMicroseconds) {
  auto now_usec = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  };
  long long before = now_usec();
  std::string msg = ReloadingMessage();
  long long after = now_usec();
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(msg.substr(0, prefix.size()), prefix);
  long long usec = std::stoll(msg.substr(prefix.size()));
  // Equality is allowed on both sides, since the readings can fall within the same microsecond.
  EXPECT_LE(before, usec);
  EXPECT_LE(usec, after);
}

TEST(Notify, SendsToTheSocketNamedByNotifySocketAndNothingWithout) {
  testing::TempDir dir;
  const std::string path = dir.File("notify");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter, so that the zeroed array still ends the copied path with a null byte.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto next = [fd]() -> std::string {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  };

  {
    ScopedEnv unset("NOTIFY_SOCKET", std::nullopt);
    Ready();
    Stopping();
    EXPECT_EQ(next(), "<none>");
  }
  ScopedEnv env("NOTIFY_SOCKET", path);
  Ready();
  EXPECT_EQ(next(), "READY=1");
  Reloading();
  // 27 is the length of the fixed part, 12 characters up to the newline plus 15; the clock value
  // after it varies.
  EXPECT_EQ(next().substr(0, 27), "RELOADING=1\nMONOTONIC_USEC=");
  WatchdogPing();
  EXPECT_EQ(next(), "WATCHDOG=1");
  Stopping();
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(next(), "<none>");
  ::close(fd);
}

}  // namespace
}  // namespace talvo::daemon::notify
