// Every long-lived thread of the bridge carries a name, so that `top -H`, `ps -L`, perf and gdb
// tell a gateway's runner from the MQTT outbox or a web connection on a busy board.
#pragma once

#include <string_view>

namespace velmora::core {

// Names the calling thread. The kernel keeps 15 bytes of a name: a longer one is cut there.
void NameThread(std::string_view name);

}  // namespace velmora::core
