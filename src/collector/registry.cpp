#include "collector/registry.h"

#include <array>

#include "collector/cpanel.h"
#include "collector/exim.h"
#include "collector/opensmtpd.h"
#include "collector/plesk.h"
#include "collector/plesk_native.h"
#include "collector/postfix.h"
#include "collector/powermta.h"
#include "collector/zimbra.h"
// Factories of the other log collectors are added here with their headers.

namespace talvo::collector {
namespace {

// One entry per collector type, in the order of the documentation. Types whose
// collectors are not built yet ("webhook", "m365", "gworkspace") are absent and
// therefore give UnknownTypeError.
constexpr std::array kRegistry = {
    RegistryEntry{"postfix", &newPostfixFromConfig},
    RegistryEntry{"exim", &newEximFromConfig},
    RegistryEntry{"cpanel", &newCPanelFromConfig},
    RegistryEntry{"plesk", &newPleskFromConfig},
    RegistryEntry{"plesk_native", &newPleskNativeFromConfig},
    // RegistryEntry{"webhook", &newWebhookFromConfig},
    RegistryEntry{"zimbra", &newZimbraFromConfig},
    RegistryEntry{"powermta", &newPowerMTAFromConfig},
    RegistryEntry{"opensmtpd", &newOpenSMTPDFromConfig},
    // RegistryEntry{"m365", &newM365FromConfig},
    // RegistryEntry{"gworkspace", &newGWorkspaceFromConfig},
};

}  // namespace

std::span<const RegistryEntry> Registry() { return kRegistry; }

Result<std::unique_ptr<Collector>> New(std::string_view type, const Settings& settings) {
  for (const RegistryEntry& entry : kRegistry) {
    if (entry.type == type) return entry.factory(settings);
  }
  return std::unexpected(UnknownTypeError{std::string(type)}.ToError());
}

}  // namespace talvo::collector
