/*
 * Turns each mail action into an argument list for one process launch. The public operations check
 * their input and return early on failure, so no process starts for a refused value. Accepted
 * input goes to run(), which puts the program name first, applies the time limit and builds the
 * error text in one place.
 */
#include "plesk/cli_executor.h"

#include <string>

#include "core/process.h"

namespace talvo::plesk {
namespace {

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IsLocalChar(char c) {
  return IsAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool IsDomainChar(char c) { return IsAlnum(c) || c == '.' || c == '-'; }

// Returns true for empty text, so callers must rule out emptiness themselves.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

}  // namespace

bool ValidEmail(std::string_view address) {
  size_t at = address.find('@');
  // The position tests reject an empty part on either side, which AllOf would let through.
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  if (address.front() == '-') return false;
  // The split is at the first "@", and a second one fails the domain check: "a@b@c" gives "a" and
  // "b@c".
  return AllOf(address.substr(0, at), IsLocalChar) && AllOf(address.substr(at + 1), IsDomainChar);
}

bool ValidDomain(std::string_view name) {
  return !name.empty() && name.front() != '-' && AllOf(name, IsDomainChar);
}

Status CLIExecutor::DisableMailbox(const Context& ctx, std::string_view address) const {
  if (!ValidEmail(address)) return Fail("plesk cli: invalid email format");
  return run(ctx, "plesk", {"bin", "mail", "-u", std::string(address), "-mailbox", "false"});
}

Status CLIExecutor::SetRateLimit(const Context& ctx, std::string_view address,
                                 int64_t perHour) const {
  if (!ValidEmail(address)) return Fail("plesk cli: invalid email format");
  if (perHour < 0) return Fail("plesk cli: perHour must be non-negative");
  return run(ctx, "plesk",
             {"bin", "mail", "-u", std::string(address), "-outgoing-mails-per-hour",
              std::to_string(perHour)});
}

Status CLIExecutor::DisableDomainMail(const Context& ctx, std::string_view name) const {
  if (!ValidDomain(name)) return Fail("plesk cli: invalid domain format");
  return run(ctx, "plesk", {"bin", "mail", "--off", "-domain", std::string(name)});
}

Status CLIExecutor::run(const Context& ctx, std::string_view program,
                        const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = RunCombined(ctx.WithTimeout(timeout_), argv);
  if (!result.error) return {};
  // For the operations above this is "mail"; the size test keeps a shorter list from being read
  // past its end.
  std::string_view subcommand = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  return std::unexpected(Error(fmt::format("plesk cli: {}: {} (output: {})", subcommand,
                                           result.error->Message(), result.stdout_text),
                               *result.error));
}

}  // namespace talvo::plesk
