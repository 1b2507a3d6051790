// Errors of the actionsign module, which depends on nothing else of the agent.
//
// An Error is an immutable message with an optional cause; wrapping reads
// "<context>: <cause text>". The fixed verification errors are single shared
// values that callers test by identity with Is().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace talvo::actionsign {

class Error {
 public:
  explicit Error(std::string message);
  // "<context>: <cause text>", keeping `cause` reachable through Cause().
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& Message() const { return node_->message; }
  const Error* Cause() const { return node_->cause.get(); }
  // True when this error or one in its cause chain is `target` itself.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// Success, or the error that decided the failure.
using Status = std::expected<void, Error>;

}  // namespace talvo::actionsign
