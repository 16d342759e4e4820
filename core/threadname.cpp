#include "core/threadname.h"

#include <pthread.h>

#include <string>

namespace velmora::core {

namespace {
constexpr size_t kNameBytes = 15;  // the kernel's limit without the terminating zero
}

void NameThread(std::string_view name) {
  const std::string kept(name.substr(0, kNameBytes));
  // A name is for people reading a thread list: a refusal changes nothing the bridge does.
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace velmora::core
