/*
 * Reads policy requests line by line, gathers their attributes in a map and answers at each empty
 * line with what the rate counter decides for them. The map is cleared after each answer, so no
 * attribute carries over into the next request.
 */
#include "actionhelper/postfix_policy.h"

#include <map>
#include <string>

#include "core/log.h"

namespace talvo::actionhelper {

namespace {

std::string decide(const std::map<std::string, std::string>& attrs, const RateCounter& counter,
                   int64_t now) {
  auto get = [&](const char* name) {
    auto it = attrs.find(name);
    return it == attrs.end() ? std::string() : it->second;
  };
  // Tested before the counter is touched, because Admit records what it admits: asking at earlier
  // stages too would count one message several times.
  if (get("protocol_state") != "END-OF-MESSAGE") return "DUNNO";
  auto d = counter.Admit({get("sasl_username"), get("sender")}, now);
  if (!d) {
    log::Warn("rate counter failed, message passes", {{"error", d.error()}});
    return "DUNNO";
  }
  if (d->admitted) return "DUNNO";
  return "DEFER 4.7.1 Sender over its hourly message limit, try again later";
}

}  // namespace

void ServePostfixPolicy(std::istream& in, std::ostream& out, const RateCounter& counter,
                        const std::function<int64_t()>& now) {
  std::map<std::string, std::string> attrs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxPolicyLine) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      size_t eq = line.find('=');
      // The first '=' splits the line, so a value may contain more of them. The cap bounds the
      // memory one request can take.
      if (eq != std::string::npos && attrs.size() < 256) attrs[line.substr(0, eq)] = line.substr(eq + 1);
      continue;
    }
    out << "action=" << decide(attrs, counter, now()) << "\n\n" << std::flush;
    attrs.clear();
  }
}

}  // namespace talvo::actionhelper
