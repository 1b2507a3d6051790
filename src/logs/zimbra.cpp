/*
 * Builds the Zimbra collector from its settings, handing a settings error back to the caller
 * unchanged, and marks the events passed through adjustMetadata with the collector name, whatever
 * their line holds.
 */
#include "logs/zimbra.h"

namespace talvo::logs {

void ZimbraCollector::adjustMetadata(std::string_view, RawEvent& ev) const {
  ev.Metadata.Set("collector", "zimbra");
}

Result<std::unique_ptr<Collector>> newZimbraFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("zimbra", settings);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<ZimbraCollector>(std::move(*config));
}

}  // namespace talvo::logs
