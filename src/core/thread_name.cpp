#include "core/thread_name.h"

#include <pthread.h>

#include <string>

namespace talvo {

void NameThisThread(std::string_view name) {
  constexpr size_t kMaxName = 15;  // the kernel's limit, without the final NUL
  std::string cut(name.substr(0, kMaxName));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace talvo
