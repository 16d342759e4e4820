// The client against independent libmodbus slaves: Modbus TCP, RTU on a pseudo-terminal pair
// at two line settings, and RTU over TCP through socat.
#include "modbus/client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/modbus_slave.h"

namespace velmora::modbus {
namespace {

using testing::ModbusSlave;
using testing::SerialLine;
using namespace std::chrono_literals;

struct Setup {
  const char* name;
  std::unique_ptr<ModbusSlave> (*start)();
  ClientConfig config;
};

ClientConfig line(int baud, Parity parity) {
  ClientConfig c;
  c.baud = baud;
  c.parity = parity;
  c.timeout = 500ms;
  return c;
}

const Setup kSetups[] = {
    {"tcp", [] { return ModbusSlave::StartTcp(); }, line(9600, Parity::None)},
    {"rtu_9600_8E1", [] { return ModbusSlave::StartRtu({9600, 'E', 8, 1}, 1); }, line(9600, Parity::Even)},
    {"rtu_19200_8N1", [] { return ModbusSlave::StartRtu({19200, 'N', 8, 1}, 1); }, line(19200, Parity::None)},
    {"rtuovertcp", [] { return ModbusSlave::StartRtuOverTcp({}, 1); }, line(9600, Parity::None)},
};

// The poller's rule for failures of one device.
bool deviceLevel(const std::string& text) {
  for (const char* m : {"timed out", "timeout", "illegal", "device busy", "device failure", "acknowledge", "parity",
                        "gateway", "bad crc", "short frame", "protocol error", "unit id", "exception", "not enough",
                        "too many"}) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

class ClientTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    slave_ = GetParam().start();
    ASSERT_TRUE(slave_);
    auto client = NewClient(slave_->URL(), GetParam().config);
    ASSERT_TRUE(client) << client.error().text;
    client_ = std::move(*client);
    ASSERT_TRUE(openClient());
    client_->SetUnitID(1);
  }

  // RTU over TCP: socat takes a moment to listen again after a dropped connection.
  bool openClient() {
    Status st;
    bool ok = testing::WaitFor([&] { return (st = client_->Open()).has_value(); }, 10s);
    if (!ok) ADD_FAILURE() << st.error().text;
    return ok;
  }

  std::unique_ptr<ModbusSlave> slave_;
  std::unique_ptr<Client> client_;
};

TEST_P(ClientTest, EveryFunctionCode) {
  slave_->SetHolding(100, 0x1234);
  slave_->SetHolding(101, 0xFFFF);
  slave_->SetInput(7, 42);
  for (uint16_t a : {10, 12, 20}) slave_->SetCoil(a, true);
  slave_->SetDiscrete(3, true);

  auto holding = client_->ReadHoldingRegisters(100, 2);
  ASSERT_TRUE(holding) << holding.error().text;
  EXPECT_EQ(*holding, (std::vector<uint16_t>{0x1234, 0xFFFF}));
  auto input = client_->ReadInputRegisters(6, 2);
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(*input, (std::vector<uint16_t>{0, 42}));
  auto coils = client_->ReadCoils(10, 11);
  ASSERT_TRUE(coils) << coils.error().text;
  EXPECT_EQ(*coils, (std::vector<bool>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto discrete = client_->ReadDiscreteInputs(3, 1);
  ASSERT_TRUE(discrete) << discrete.error().text;
  EXPECT_EQ(*discrete, std::vector<bool>{true});

  ASSERT_TRUE(client_->WriteSingleCoil(30, true));
  EXPECT_TRUE(slave_->Coil(30));
  ASSERT_TRUE(client_->WriteSingleCoil(10, false));
  EXPECT_FALSE(slave_->Coil(10));
  ASSERT_TRUE(client_->WriteSingleRegister(200, 215));
  EXPECT_EQ(slave_->Holding(200), 215);
  ASSERT_TRUE(client_->WriteMultipleRegisters(300, {0x41BC, 0x0000, 7}));
  EXPECT_EQ(slave_->Holding(300), 0x41BC);
  EXPECT_EQ(slave_->Holding(302), 7);
  EXPECT_EQ(slave_->Writes(), 4);

  auto most = client_->ReadHoldingRegisters(65535 - 124, 125);
  ASSERT_TRUE(most) << most.error().text;
  EXPECT_EQ(most->size(), 125u);
}

TEST_P(ClientTest, ExceptionAnswersHaveTheirTexts) {
  const std::pair<uint8_t, const char*> cases[] = {
      {1, "illegal function"},       {2, "illegal data address"},   {3, "illegal data value"},
      {4, "server device failure"},  {5, "request acknowledged"},   {6, "server device busy"},
      {8, "memory parity error"},    {10, "gateway path unavailable"},
      {11, "gateway target device failed to respond"},              {7, "unknown exception code (7)"},
  };
  for (const auto& [code, text] : cases) {
    slave_->SetException(code);
    auto r = client_->ReadHoldingRegisters(0, 1);
    ASSERT_FALSE(r) << int(code);
    EXPECT_EQ(r.error().text, text);
    auto w = client_->WriteSingleRegister(0, 1);
    ASSERT_FALSE(w) << int(code);
    EXPECT_EQ(w.error().text, text);
  }
  slave_->SetException(0);
  EXPECT_TRUE(client_->ReadHoldingRegisters(0, 1));
}

TEST_P(ClientTest, SilentSlaveTimesOutAndTheNextRequestGetsItsOwnAnswer) {
  slave_->SetHolding(1, 111);
  slave_->SetHolding(2, 222);
  slave_->SetAnswering(false);
  auto r = client_->ReadHoldingRegisters(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "request timed out");
  slave_->SetAnswering(true);
  auto next = client_->ReadHoldingRegisters(2, 1);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->at(0), 222);
}

// The slave answers shortly after the client gave up. On RTU nothing in the answer ties it to
// its request; the client lets the line fall quiet before the next request (Modbus TCP skips
// it by its transaction id).
// The late answer must land within the client's quiet window (50 ms after the time-out), which a
// busy machine can stretch by descheduling the slave or the client; a client that never waits
// for quiet fails every attempt, a scheduling hiccup only one.
TEST_P(ClientTest, AnswerJustAfterTheTimeOutIsNotTakenForTheNextOne) {
  slave_->SetHolding(1, 111);
  slave_->SetHolding(2, 222);
  std::string fault;
  for (int attempt = 0; attempt < 3; ++attempt) {
    slave_->SetDelay(GetParam().config.timeout + 15ms);
    auto late = client_->ReadHoldingRegisters(1, 1);
    slave_->SetDelay(0ms);
    auto next = client_->ReadHoldingRegisters(2, 1);
    if (late) {
      fault = "the late answer was taken in time";
    } else if (late.error().text != "request timed out") {
      fault = "the late read failed with " + late.error().text;
    } else if (!next) {
      fault = "the next read failed with " + next.error().text;
    } else if (next->at(0) != 222) {
      fault = "the next read got " + std::to_string(next->at(0));
    } else {
      return;
    }
    std::this_thread::sleep_for(GetParam().config.timeout);  // let a stray answer pass
    (void)client_->ReadHoldingRegisters(2, 1);                 // and the line settle
  }
  FAIL() << fault;
}

TEST_P(ClientTest, RefusesImpossibleRequestsWithoutSendingThem) {
  for (auto r : {client_->ReadHoldingRegisters(0, 200), client_->ReadInputRegisters(65535, 2),
                 client_->ReadHoldingRegisters(0, 0)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("unexpected parameters")) << r.error().text;
    EXPECT_FALSE(deviceLevel(r.error().text));
  }
  EXPECT_FALSE(client_->ReadCoils(0, 2001));
  EXPECT_FALSE(client_->WriteMultipleRegisters(0, std::vector<uint16_t>(124)));
  EXPECT_EQ(slave_->Requests(), 0);
}

TEST_P(ClientTest, ClosedClientSaysSo) {
  client_->Close();
  auto r = client_->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connection not open");
  EXPECT_FALSE(deviceLevel(r.error().text));
  ASSERT_TRUE(openClient());
  // Behind the RTU-over-TCP fixture, socat hands the new connection to a fresh child while the
  // old one may still hold the line for a moment, and the slave may need a few time-outs to
  // find the frame start again; the first answers can then time out.
  auto again = client_->ReadHoldingRegisters(0, 1);
  testing::WaitFor([&] { return again.has_value() || (again = client_->ReadHoldingRegisters(0, 1)).has_value(); }, 10s);
  EXPECT_TRUE(again) << again.error().text << "\n" << slave_->Log();
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::ValuesIn(kSetups),
                         [](const auto& info) { return std::string(info.param.name); });

class ClientStreamTest : public ClientTest {};

// Only TCP connections can be closed by the other side.
TEST_P(ClientStreamTest, ClosedConnectionIsNotADeviceFailureAndReconnectWorks) {
  slave_->SetHolding(5, 55);
  slave_->SetDropOnRequest(true);
  auto r = client_->ReadHoldingRegisters(5, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text == "connection closed by peer" || r.error().text == "connection reset by peer")
      << r.error().text;
  EXPECT_FALSE(deviceLevel(r.error().text));
  slave_->SetDropOnRequest(false);
  // The socat child that served the dropped connection may still be ending and reset the
  // next one; a converter is reconnected until it answers.
  Result<std::vector<uint16_t>> again = Fail("not tried");
  for (int attempt = 0; attempt < 5 && !again; ++attempt) {
    client_->Close();
    ASSERT_TRUE(openClient());
    again = client_->ReadHoldingRegisters(5, 1);
  }
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->at(0), 55);
}

INSTANTIATE_TEST_SUITE_P(Streams, ClientStreamTest, ::testing::Values(kSetups[0], kSetups[3]),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientTcpTest, LateAnswerIsSkippedByItsTransactionID) {
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  slave->SetHolding(1, 111);
  slave->SetHolding(2, 222);
  ClientConfig config;
  config.timeout = 300ms;
  auto client = *NewClient(slave->URL(), config);
  ASSERT_TRUE(client->Open());
  slave->SetDelay(450ms);
  auto late = client->ReadHoldingRegisters(1, 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "request timed out");
  slave->SetDelay(0ms);
  // The answer to the first request arrives first and carries 111; it must not be taken.
  auto next = client->ReadHoldingRegisters(2, 1);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->at(0), 222);
}

TEST(ClientOpenTest, FailuresSayWhatAndWhere) {
  int port = testing::FreePort();
  auto tcp = *NewClient("tcp://127.0.0.1:" + std::to_string(port), {});
  auto refused = tcp->Open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");

  testing::TempDir dir;
  auto serial = *NewClient("rtu://" + dir.file("ttyMissing"), {});
  auto missing = serial->Open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir.file("ttyMissing") + ": no such file or directory");

  auto unknown = NewClient("udp://127.0.0.1:502", {});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text.find("unknown scheme"), std::string::npos);
}

TEST(ClientOpenTest, SerialLineIsHeldByOneClientAtATime) {
  auto slave = ModbusSlave::StartRtu();
  ASSERT_TRUE(slave);
  auto first = *NewClient(slave->URL(), {});
  auto second = *NewClient(slave->URL(), {});
  ASSERT_TRUE(first->Open());
  auto busy = second->Open();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "open " + slave->Device() + ": device or resource busy");
  first->Close();
  EXPECT_TRUE(second->Open());
}

}  // namespace
}  // namespace velmora::modbus
