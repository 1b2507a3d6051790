/*
 * Builds the Plesk collector from its settings, passing on any settings error, and labels its
 * events "plesk" where postfixParser writes "postfix".
 */
#include "logs/plesk.h"

namespace talvo::logs {

void PleskCollector::adjustMetadata(std::string_view, RawEvent& ev) const {
  ev.Metadata.Set("collector", "plesk");
}

Result<std::unique_ptr<Collector>> newPleskFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("plesk", settings);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<PleskCollector>(std::move(*config));
}

}  // namespace talvo::logs
