#include "core/error.h"

#include <cstring>

namespace talvo {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(cause)})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error(std::move(text), cause);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error ErrnoError(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s(text);
  // Go's syscall messages are lower case ("no such file or directory").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return Error(std::move(s));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  Error cause = ErrnoError(errnum);
  return Error(fmt::format("{} {}: {}", op, path, cause.Message()), cause);
}

}  // namespace talvo
