// What a gateway runner needs from the world around it, as narrow seams: where it reports
// (status, values, traffic), how it gets its Modbus client, and its timings. The gateway manager
// is the real host; the runner's unit tests use a recording host and a scripted transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "core/models.h"
#include "diag/counters.h"
#include "history/history.h"
#include "modbus/client.h"
#include "poller/command.h"
#include "poller/modbuslog.h"

namespace velmora::poller {

class RunnerHost {
 public:
  virtual ~RunnerHost() = default;

  // `generation` tells the runner apart from an earlier one of the same gateway that may
  // still be finishing a request: only the current one's reports count.
  virtual void setGatewayStatus(int64_t gatewayID, uint64_t generation, bool online, const std::string& errorText) = 0;
  virtual void setParamOK(int64_t deviceID, int64_t paramID, double value, bool boolValue, const std::string& text) = 0;
  virtual void setParamErr(int64_t deviceID, int64_t paramID, const std::string& errorText) = 0;
  // One request brought these parameters of a device the same words as their last good read
  // on this connection, with no failure reported in between: their statuses are fresh again
  // and the history gets the values. The device's health and the payloads were reported with
  // those last reads.
  virtual void setParamsSame(int64_t deviceID, std::span<const history::Reading> reads) = 0;
  // Hands a parameter's payload to the broker when it differs from what is there already.
  virtual void publishValue(const Device& dev, const Parameter& par, const std::string& payload) = 0;
  // Moves whenever a payload handed over earlier may have to be sent again (it was forgotten,
  // could not be handed over, or the topics may have changed): a runner then takes no read for
  // already published.
  virtual uint64_t publishEpoch() const { return 0; }
  virtual void appendTraffic(ModbusEntry entry) = 0;
  // A queued command ended (written, failed, refused at its turn, expired or dropped); for the
  // bus diagnostics. `deviceID` is 0 when the parameter is no longer this gateway's.
  virtual void commandEnded(int64_t gatewayID, int64_t deviceID, diag::CommandEnd how) {}
};

// Makes the Modbus client of a gateway (nothing opened yet). The real one picks the transport
// and framing from the gateway's connection kind.
using ClientFactory =
    std::function<Result<std::unique_ptr<modbus::Client>>(const Gateway& gw, const modbus::ClientConfig& cfg)>;

ClientFactory RealClients();

struct RunnerOptions {
  ClientFactory makeClient = RealClients();
  std::chrono::milliseconds commandTTL = kCommandTTL;
  // The shortest wait before a reconnect, whatever the stored delay says: a gateway that fails
  // at once must not turn the runner into a busy loop.
  std::chrono::milliseconds minReconnect{100};
};

}  // namespace velmora::poller
