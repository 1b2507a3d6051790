/*
 * Builds the plesk_native collector from its settings and labels its events. The panel client is
 * made only when an address is set, and a client that can't be made fails the whole collector.
 */
#include "logs/plesk_native.h"

namespace talvo::logs {

void PleskNativeCollector::adjustMetadata(std::string_view, RawEvent& ev) const {
  ev.Metadata.Set("collector", "plesk_native");
}

Result<std::unique_ptr<Collector>> newPleskNativeFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("plesk_native", settings);
  if (!config) return std::unexpected(config.error());
  std::unique_ptr<plesk::Client> apiClient;
  std::string_view apiURL = Setting(settings, "plesk_api_url");
  // Without an address the secret key is not even read, and the collector gets a null client.
  if (!apiURL.empty()) {
    std::string_view secretKey = Setting(settings, "plesk_secret_key");
    if (secretKey.empty()) {
      return Fail("plesk_native collector: plesk_secret_key required when plesk_api_url set");
    }
    auto client = plesk::Client::New(std::string(apiURL), std::string(secretKey));
    if (!client) return Wrapped("plesk_native collector", client.error());
    apiClient = std::move(*client);
  }
  return std::make_unique<PleskNativeCollector>(std::move(*config), std::move(apiClient));
}

}  // namespace talvo::logs
