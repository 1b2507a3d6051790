/*
 * Maps a configured type name to the function that builds its collector. The table is a
 * compile-time constant of names and function pointers, so New only has to scan it and call the
 * match. Supporting another type takes its factory's header and one more row.
 */
#include "registry/registry.h"

#include <array>

#include "cloud/gworkspace_collector.h"
#include "cloud/m365_collector.h"
#include "logs/cpanel.h"
#include "logs/exim.h"
#include "logs/opensmtpd.h"
#include "logs/plesk.h"
#include "logs/plesk_native.h"
#include "logs/postfix.h"
#include "logs/powermta.h"
#include "logs/zimbra.h"
#include "webhook/webhook_collector.h"

namespace talvo::registry {
namespace {

// One entry per collector type, in the order of the documentation; any other
// name gives UnknownTypeError.
constexpr std::array kRegistry = {
    RegistryEntry{"postfix", &logs::newPostfixFromConfig},
    RegistryEntry{"exim", &logs::newEximFromConfig},
    RegistryEntry{"cpanel", &logs::newCPanelFromConfig},
    RegistryEntry{"plesk", &logs::newPleskFromConfig},
    RegistryEntry{"plesk_native", &logs::newPleskNativeFromConfig},
    RegistryEntry{"webhook", &webhook::newWebhookFromConfig},
    RegistryEntry{"zimbra", &logs::newZimbraFromConfig},
    RegistryEntry{"powermta", &logs::newPowerMTAFromConfig},
    RegistryEntry{"opensmtpd", &logs::newOpenSMTPDFromConfig},
    RegistryEntry{"m365", &cloud::newM365FromConfig},
    RegistryEntry{"gworkspace", &cloud::newGWorkspaceFromConfig},
};

}  // namespace

// The span points at static storage, so it stays valid for the whole run.
std::span<const RegistryEntry> Registry() { return kRegistry; }

Result<std::unique_ptr<Collector>> New(std::string_view type, const Settings& settings) {
  for (const RegistryEntry& entry : kRegistry) {
    // Whole names are compared, so "plesk" can't match the "plesk_native" row. Names must stay
    // unique, since the first match wins.
    if (entry.type == type) return entry.factory(settings);
  }
  return std::unexpected(collector::UnknownTypeError{std::string(type)}.ToError());
}

}  // namespace talvo::registry
