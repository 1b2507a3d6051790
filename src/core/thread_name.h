// Names the calling thread, as `top -H`, `ps -L` and
// /proc/<pid>/task/<tid>/comm show it, so that an operator (or a benchmark)
// can tell which of the agent's tasks uses the CPU. Linux keeps at most 15
// bytes of a name: a longer one keeps its first 15. A name is only a help for
// those tools, so a failure to set it is ignored.
#pragma once

#include <string_view>

namespace talvo {

void NameThisThread(std::string_view name);

}  // namespace talvo
