#include "qv_support/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace qv_support {

void set_thread_name(std::string_view name) {
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  const std::string text(name.substr(0, cut));
  (void)pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace qv_support
