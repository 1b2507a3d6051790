// Errors as values.
//
// An Error is an immutable chain: a message and an optional cause. Wrapping an
// error with a context ("read config") yields "read config: <cause text>", the
// same text that "%w" wrapping gives, and keeps the cause reachable so callers
// can test for a sentinel with Is().
//
// Sentinel errors are named constants compared by identity, never by text:
//
//   inline const Error kErrNotFound = Error::Sentinel("not found");
//   ...
//   if (err.Is(kErrNotFound)) ...
//
// No exception crosses a module border: functions that can fail return
// Result<T> (std::expected<T, Error>) or Status (Result<void>).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace talvo {

class Error {
 public:
  // An error whose full text is `message` and that has no cause.
  explicit Error(std::string message);

  // An error whose full text is `message` and whose cause is `cause`. Use this
  // when the wrapping text is not "<context>: <cause>" (e.g. "x failed (%w)").
  Error(std::string message, const Error& cause);

  // A new sentinel: a distinct identity, usable with Is().
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // "<context>: <cause text>", with `cause` kept as the cause.
  static Error Wrap(std::string_view context, const Error& cause);

  // The full text, from the outermost context down to the root cause.
  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped error, or nullptr when this is a root error.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its cause chain is `target` itself
  // (identity, not text).
  bool Is(const Error& target) const;

  // Identity of this exact error value (copies share it).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures:
//   return Fail("batch_size must be between 1 and 10000");
//   return Failf("collector[{}] ({}): log_path is required", i, type);
//   return Wrapped("read config", err);
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected<Error>(err); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Wrapped(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

// An error from errno (or a given errno value): "strerror text", as Go prints
// syscall errors, e.g. "no such file or directory".
Error ErrnoError(int errnum);
// "<op> <path>: <strerror>", as Go's *PathError prints, e.g.
// "open /etc/x: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace talvo

template <>
struct fmt::formatter<talvo::Error> : fmt::formatter<std::string_view> {
  auto format(const talvo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
