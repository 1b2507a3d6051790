// The collector registry: a fixed table from collector type name to factory.
// It sits above every collector family (logs, webhook, cloud) and is the only
// module that knows them all; the daemon and the operator commands build their
// collectors through it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "collector/collector.h"

namespace talvo::registry {

using collector::Collector;
using collector::Settings;

using Factory = Result<std::unique_ptr<Collector>> (*)(const Settings& settings);

struct RegistryEntry {
  std::string_view type;
  Factory factory;
};

// The table, in a fixed order; never changes.
std::span<const RegistryEntry> Registry();

// Builds a collector of `type` (exact, case-sensitive) from `settings`. An
// unknown type gives UnknownTypeError (no factory runs); a factory's error is
// returned unchanged.
Result<std::unique_ptr<Collector>> New(std::string_view type, const Settings& settings);

}  // namespace talvo::registry
