// Random version 4 UUIDs in their 36-character lower-case text form.
//
// The random bits come from the kernel's getrandom(), drawn 4 KiB at a time
// into a buffer of the calling thread, so that one system call serves 256
// UUIDs. Each byte is used once and wiped when taken. A child process made by
// fork() starts with an empty buffer and never repeats its parent's UUIDs.
// Thread-safe.
#pragma once

#include <string>

namespace talvo {

std::string NewUUIDv4();

}  // namespace talvo
