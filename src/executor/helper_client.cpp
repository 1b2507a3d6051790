#include "executor/helper_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "executor/helper_protocol.h"

namespace talvo::executor {

namespace {

ExecResult helperFailure(const char* error, const std::string& reason, int exit_code) {
  ExecResult r;
  r.Status = "failed";
  r.ExitCode = exit_code;
  r.Details = nlohmann::json{{"error", error}, {"reason", reason}};
  return r;
}

// A connected socket, or why not.
Result<int> connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail("socket path too long or empty: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("connect " + path + ": " + std::strerror(e));
  }
  return fd;
}

}  // namespace

ExecResult ForwardToHelper(const Context& ctx, const std::string& socket_path,
                           const actionsign::Action& action) {
  auto fd = connectTo(socket_path);
  if (!fd) return helperFailure("action_helper_unavailable", fd.error().Message(), 0);
  auto sent = WriteFrame(ctx, *fd, EncodeHelperRequest(action));
  if (!sent) {
    // The helper took the connection and closed it (it refused this peer, or
    // it died): the same outcome as an answer cut short. Whether that shows
    // while sending or while reading depends only on timing.
    ::close(*fd);
    return helperFailure("action_helper_failed", "send request: " + sent.error().Message(), -1);
  }
  ::shutdown(*fd, SHUT_WR);
  auto frame = ReadFrame(ctx, *fd, kMaxAnswerFrame);
  ::close(*fd);
  if (!frame) return helperFailure("action_helper_failed", "read answer: " + frame.error().Message(), -1);
  auto answer = DecodeHelperAnswer(*frame);
  if (!answer) return helperFailure("action_helper_failed", answer.error().Message(), -1);
  return *answer;
}

}  // namespace talvo::executor
