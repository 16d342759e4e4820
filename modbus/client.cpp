/*
 * Turns each Modbus call into a request PDU, sends it through the framer over the transport, and
 * parses the answer PDU into values. Every public read and write passes through readBits,
 * readWords or write, then transact, then checked. The transport, framer and unit id are shared by
 * all calls, so there is one request at a time. NewClient picks the transport and framing from the
 * URL scheme and opens nothing.
 */
#include "modbus/client.h"

#include "modbus/errors.h"
#include "modbus/framer.h"
#include "modbus/pdu.h"
#include "modbus/serial_port.h"
#include "modbus/tcp_socket.h"
#include "modbus/transport.h"
#include "modbus/url.h"

namespace velmora::modbus {

Client::Client(std::unique_ptr<Transport> transport, std::unique_ptr<Framer> framer, ClientConfig config)
    : transport_(std::move(transport)), framer_(std::move(framer)), config_(config) {}

Client::~Client() = default;

// The framer is reset on every Open, including a reopen after Close, before the transport opens.
Status Client::Open() {
  framer_->Reset();
  return transport_->Open();
}

void Client::Close() { transport_->Close(); }

void Client::SetUnitID(uint8_t id) { unit_ = id; }

Result<std::vector<uint8_t>> Client::transact(const std::vector<uint8_t>& request) {
  // A closed transport fails here with Fault::NotOpen before anything is sent. The deadline is
  // fixed once, the time-out after now, for the whole exchange.
  if (!transport_->IsOpen()) return std::unexpected(FaultError(Fault::NotOpen));
  return framer_->Exchange(*transport_, unit_, request, Clock::now() + config_.timeout);
}

// A well-formed frame whose PDU does not answer the request (other function, wrong byte count
// or echo) may be a late answer to an earlier request: the framer must not let what follows it
// through. A proper exception answer is a complete, fitting answer.
template <class T>
T Client::checked(T parsed, const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer) {
  // An exception answer carries the request's function code with the top bit set, e.g. 0x03
  // becomes 0x83. Such an answer counts as fitting even though parsing returns an error.
  const bool exception = !answer.empty() && answer[0] == (request[0] | 0x80);
  // checked returns the parsed result unchanged either way.
  if (!parsed && !exception) framer_->AnswerRejected(*transport_);
  return parsed;
}

Result<std::vector<bool>> Client::readBits(uint8_t function, uint16_t address, uint16_t quantity) {
  auto request = ReadRequest(static_cast<Function>(function), address, quantity);
  if (!request) return std::unexpected(request.error());
  auto answer = transact(*request);
  if (!answer) return std::unexpected(answer.error());
  // The parser gets the request too, so the answer is checked against what was asked.
  return checked(ParseBits(*request, *answer), *request, *answer);
}

Result<std::vector<uint16_t>> Client::readWords(uint8_t function, uint16_t address, uint16_t quantity) {
  auto request = ReadRequest(static_cast<Function>(function), address, quantity);
  if (!request) return std::unexpected(request.error());
  auto answer = transact(*request);
  if (!answer) return std::unexpected(answer.error());
  return checked(ParseRegisters(*request, *answer), *request, *answer);
}

Status Client::write(const std::vector<uint8_t>& request) {
  auto answer = transact(request);
  if (!answer) return std::unexpected(answer.error());
  return checked(ParseWriteEcho(request, *answer), request, *answer);
}

Result<std::vector<bool>> Client::ReadCoils(uint16_t address, uint16_t quantity) {
  return readBits(uint8_t(Function::ReadCoils), address, quantity);
}

Result<std::vector<bool>> Client::ReadDiscreteInputs(uint16_t address, uint16_t quantity) {
  return readBits(uint8_t(Function::ReadDiscreteInputs), address, quantity);
}

Result<std::vector<uint16_t>> Client::ReadHoldingRegisters(uint16_t address, uint16_t quantity) {
  return readWords(uint8_t(Function::ReadHoldingRegisters), address, quantity);
}

Result<std::vector<uint16_t>> Client::ReadInputRegisters(uint16_t address, uint16_t quantity) {
  return readWords(uint8_t(Function::ReadInputRegisters), address, quantity);
}

Status Client::WriteSingleCoil(uint16_t address, bool on) { return write(WriteSingleCoilRequest(address, on)); }

Status Client::WriteSingleRegister(uint16_t address, uint16_t value) {
  return write(WriteSingleRegisterRequest(address, value));
}

// The builder can refuse the values, e.g. an empty vector or more than 123, and nothing is sent
// then.
Status Client::WriteMultipleRegisters(uint16_t address, const std::vector<uint16_t>& values) {
  auto request = WriteMultipleRegistersRequest(address, values);
  if (!request) return std::unexpected(request.error());
  return write(*request);
}

Result<std::unique_ptr<Client>> NewClient(std::string_view url, const ClientConfig& config) {
  auto endpoint = ParseURL(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  switch (endpoint->scheme) {
    case Scheme::Rtu:
      // RTU and RTU over TCP share the RTU framer and differ only in transport. The TCP socket
      // takes only the time-out from the config; the serial port takes the whole config.
      return std::make_unique<Client>(std::make_unique<SerialPort>(endpoint->device, config), NewRtuFramer(), config);
    case Scheme::Tcp:
      return std::make_unique<Client>(std::make_unique<TcpSocket>(endpoint->host, endpoint->port, config.timeout),
                                      NewTcpFramer(), config);
    case Scheme::RtuOverTcp:
      return std::make_unique<Client>(std::make_unique<TcpSocket>(endpoint->host, endpoint->port, config.timeout),
                                      NewRtuFramer(), config);
  }
  // Reached only for a scheme value outside the three cases.
  return Fail("bad modbus address");
}

}  // namespace velmora::modbus
