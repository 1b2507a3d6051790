#include "cli/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include <openssl/crypto.h>

namespace talvo::cli {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal state to put back; read by the signal handler.
termios g_saved_termios;
volatile sig_atomic_t g_restore_pending = 0;

// Puts the terminal back, then lets the signal end the process as it would
// have without this handler.
extern "C" void restoreAndReraise(int sig) {
  if (g_restore_pending) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  g_restore_pending = 0;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off for the lifetime of the guard; handlers that restore the terminal
// on the ending signals while it lives.
class EchoOffGuard {
 public:
  Status Begin() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return Fail(ErrnoError(errno));
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &sa, &previous_[i]);
    g_restore_pending = 1;
    installed_ = true;
    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return Fail(ErrnoError(errno));
    return {};
  }

  ~EchoOffGuard() {
    if (!installed_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_restore_pending = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

 private:
  bool installed_ = false;
  struct sigaction previous_[std::size(kEndingSignals)] {};
};

}  // namespace

void WipeSecret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

Result<std::string> ReadPassword(const std::string& prompt) {
  EchoOffGuard guard;
  // Echo goes off before the prompt shows, so nothing typed after it echoes.
  Status echo_off = guard.Begin();
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  if (!echo_off) return Fail(echo_off.error());
  std::string line;
  line.reserve(256);
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      WipeSecret(line);
      return Fail(ErrnoError(err));
    }
    if (n == 0) {
      if (line.empty()) return Fail("EOF");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    if (line.size() == line.capacity()) {
      // Grow by hand so no copy of the secret is left behind in freed memory.
      std::string bigger;
      bigger.reserve(line.capacity() * 2);
      bigger.append(line);
      WipeSecret(line);
      line.swap(bigger);
    }
    line.push_back(c);
  }
  return line;
}

}  // namespace talvo::cli
