// The process lifecycle of `talvo-agent run` once the configuration is loaded:
// assembly, signal handling (SIGINT/SIGTERM stop, SIGHUP reloads), running the
// daemon and the exit status.
#pragma once

#include <string>

#include "config/config.h"

namespace talvo::daemon {

// Builds and runs the daemon; returns the process exit status (0 after an
// orderly stop, 1 when assembly or Run fails). The first SIGINT or SIGTERM
// starts the shutdown; later ones are absorbed. SIGHUP reloads the file at
// `config_path` until the shutdown starts.
//
// The environment variable TALVO_EXTRA_CA_FILE, when set, names a PEM file of
// certificates trusted in addition to the system's roots (a private CA, or the
// reference services' generated one).
int RunDaemon(config::Config cfg, const std::string& config_path);

}  // namespace talvo::daemon
