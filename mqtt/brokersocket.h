// The connection paho opened to the broker, found from outside: paho does not hand its socket
// out, and the feed needs it to hold a slice of values together on the wire (see PahoFeed). It
// is the only TCP socket of the process connected to the broker's port; anything less certain
// (none, or several such sockets) finds nothing, and the feed then writes as paho does.
// Internal to mqtt/.
#pragma once

namespace velmora::mqtt {

// A duplicate of the descriptor of the one TCP socket connected to `port` (the caller owns and
// closes it; it keeps the socket itself open, so it never turns into another socket when paho
// closes its own descriptor), or -1.
int FindBrokerSocket(int port);

}  // namespace velmora::mqtt
