/*
 * Carries actions and results over a stream socket as length-prefixed JSON. The encoders produce
 * text that WriteFrame sends, and ReadFrame returns text for the decoders, which check its shape
 * before filling a struct. All socket traffic goes through writeAll and readAll, which wait in
 * waitReady before each system call so that the end of the context interrupts them. The functions
 * keep no state and leave the descriptor open for the caller to close.
 */
#include "executor/helper_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "actionsign/action_json.h"

namespace talvo::executor {

namespace {

// Waits until `fd` is ready for `events` or the context ends.
Status waitReady(const Context& ctx, int fd, short events) {
  // The context is checked at the top of each round, so once it has ended its error wins even if
  // the socket is ready.
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    // poll has no time-out of its own; the context's descriptor in the second slot is what wakes
    // it when the context ends.
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{ctx.EventFd(), POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) continue;  // the context ended: reported above
    // Hang-up and error events count as ready too; the send or recv that follows then reports the
    // actual condition.
    if (fds[0].revents != 0) return {};
  }
}

Status writeAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    if (auto ready = waitReady(ctx, fd, POLLOUT); !ready) return ready;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process. MSG_DONTWAIT keeps a large send from blocking where the context can't interrupt
    // it; EAGAIN just leads back to waitReady.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    // send may take only part of the data; the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status readAll(const Context& ctx, int fd, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (auto ready = waitReady(ctx, fd, POLLIN); !ready) return ready;
    ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(std::string("read: ") + std::strerror(errno));
    }
    // A return of 0 means end of stream, since size - got is above 0 inside the loop. Bytes
    // already received don't count as success.
    if (n == 0) return Fail("connection closed");
    got += static_cast<size_t>(n);
  }
  return {};
}

nlohmann::json actionJSON(const actionsign::Action& a) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = a.ID;
  j["type"] = a.Type;
  j["tenant_id"] = a.TenantID;
  j["msp_id"] = a.MSPID;
  j["parameters"] = a.Parameters;
  j["expires_at"] = a.ExpiresAt;
  j["signature"] = a.Signature;
  return j;
}

Result<nlohmann::json> parseObject(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is turned into an ordinary
  // error here.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("not valid JSON");
  if (!value.is_object()) return Fail("not a JSON object");
  return value;
}

}  // namespace

Status WriteFrame(const Context& ctx, int fd, std::string_view payload) {
  if (payload.size() > 0xffffffffu) return Fail("frame too large");
  const auto n = static_cast<uint32_t>(payload.size());
  // Most significant byte first: a payload of 300 bytes gets the header 00 00 01 2c, because 300 =
  // 1 * 256 + 44.
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  if (auto s = writeAll(ctx, fd, std::string_view(header, 4)); !s) return s;
  return writeAll(ctx, fd, payload);
}

Result<std::string> ReadFrame(const Context& ctx, int fd, size_t max_size) {
  unsigned char header[4];
  if (auto s = readAll(ctx, fd, reinterpret_cast<char*>(header), 4); !s) return Fail(s.error());
  // Each byte is widened to size_t before the shift; as a plain int, a first byte of 0x80 or more
  // would be shifted into the sign bit.
  const size_t n = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) |
                   (size_t{header[2]} << 8) | size_t{header[3]};
  // The payload of a refused frame stays unread, so the stream is no longer at a frame boundary
  // and can't be used for another ReadFrame.
  if (n > max_size) {
    return Fail("frame of " + std::to_string(n) + " bytes exceeds limit " + std::to_string(max_size));
  }
  std::string out(n, '\0');
  // For n = 0 this returns at once without touching the socket, and the result is an empty string.
  if (auto s = readAll(ctx, fd, out.data(), n); !s) return Fail(s.error());
  return out;
}

std::string EncodeHelperRequest(const actionsign::Action& action) {
  nlohmann::json j = {{"action", actionJSON(action)}};
  // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<actionsign::Action> DecodeHelperRequest(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return Wrapped("decode request", object.error());
  auto it = object->find("action");
  if (it == object->end()) return Fail("decode request: no action");
  auto action = actionsign::ActionFromJSON(*it);
  if (!action) return Fail("decode request: " + action.error().Message());
  return *action;
}

std::string EncodeHelperAnswer(const ExecResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["status"] = r.Status;
  j["exit_code"] = r.ExitCode;
  j["stdout"] = r.Stdout;
  j["stderr"] = r.Stderr;
  j["duration_ns"] = static_cast<int64_t>(r.Duration.count());
  if (r.Details) j["details"] = *r.Details;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ExecResult> DecodeHelperAnswer(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return Wrapped("decode answer", object.error());
  const nlohmann::json& j = *object;
  ExecResult r;
  // Status is the one required field. The others keep their ExecResult defaults when they are
  // missing or have the wrong JSON type, so an answer without "exit_code" decodes with 0.
  auto status = j.find("status");
  if (status == j.end() || !status->is_string() ||
      (*status != "completed" && *status != "failed")) {
    return Fail("decode answer: status must be \"completed\" or \"failed\"");
  }
  r.Status = status->get<std::string>();
  auto code = j.find("exit_code");
  if (code != j.end() && code->is_number_integer()) r.ExitCode = code->get<int>();
  // Pairs each key with a pointer to its field in r, so both streams share the same type check.
  for (auto [name, field] : {std::pair{"stdout", &r.Stdout}, std::pair{"stderr", &r.Stderr}}) {
    auto it = j.find(name);
    if (it != j.end() && it->is_string()) *field = it->get<std::string>();
  }
  auto duration = j.find("duration_ns");
  if (duration != j.end() && duration->is_number_integer()) {
    r.Duration = talvo::Duration(duration->get<int64_t>());
  }
  auto details = j.find("details");
  if (details != j.end() && details->is_object()) r.Details = *details;
  return r;
}

}  // namespace talvo::executor
