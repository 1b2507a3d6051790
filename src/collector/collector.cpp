/*
 * Reads collector settings and carries an unknown type name through the general Error type:
 * ToError puts the name in a message above a shared sentinel cause, and AsUnknownTypeError walks
 * the cause chain to cut it out again.
 */
#include "collector/collector.h"

#include <fmt/format.h>

namespace talvo::collector {
namespace {
constexpr std::string_view kUnknownPrefix = "unknown collector type: ";
}  // namespace

std::string_view Setting(const Settings& settings, std::string_view key) {
  auto it = settings.find(key);
  // The view points into the map's own string, so it must not outlive that entry of `settings`.
  return it == settings.end() ? std::string_view() : std::string_view(it->second);
}

Error UnknownTypeError::ToError() const {
  return Error(fmt::format("{}{}", kUnknownPrefix, Type), kErrUnknownCollectorType);
}

std::optional<UnknownTypeError> AsUnknownTypeError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const Error* cause = e->Cause();
    if (cause != nullptr && cause->SameAs(kErrUnknownCollectorType)) {
      std::string_view msg = e->Message();
      if (msg.starts_with(kUnknownPrefix)) {
        return UnknownTypeError{std::string(msg.substr(kUnknownPrefix.size()))};
      }
    }
  }
  return std::nullopt;
}

}  // namespace talvo::collector
