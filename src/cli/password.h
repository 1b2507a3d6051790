// Reading a secret from the terminal without echo.
#pragma once

#include <string>

#include "core/error.h"

namespace talvo::cli {

// Turns echo off, writes `prompt` to standard output (also when that fails),
// then reads one line from the terminal on standard input
// and restores the terminal afterwards, also when the process is ended by
// SIGINT, SIGTERM, SIGHUP or SIGQUIT while it waits. Fails when standard
// input is not a terminal ("inappropriate ioctl for device"). The caller
// should wipe the returned text once used.
Result<std::string> ReadPassword(const std::string& prompt);

// Overwrites the text's bytes so the secret does not linger in memory.
void WipeSecret(std::string& secret);

}  // namespace talvo::cli
