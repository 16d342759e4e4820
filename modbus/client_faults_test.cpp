// The client against hand-made broken answers that no well-behaved slave sends: damaged RTU
// frames, foreign unit ids and transaction ids, wrong protocol ids; answers that come too late.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "modbus/client.h"
#include "modbus/rtu_framing.h"
#include "modbus/tcp_framing.h"
#include "tests/support/fake_transport.h"
#include "tests/support/modbus_slave.h"

namespace velmora::modbus {
namespace {

using testing::ScriptedSlave;
using Bytes = std::vector<uint8_t>;
using Reply = ScriptedSlave::Reply;
using namespace std::chrono_literals;

// The answer a good slave gives to a read of one holding register: the address as value.
Bytes goodPdu(const Bytes& requestPdu) { return {requestPdu[0], 0x02, requestPdu[1], requestPdu[2]}; }

Bytes rtuRequestPdu(const Bytes& frame) { return Bytes(frame.begin() + 1, frame.end() - 2); }
Bytes tcpRequestPdu(const Bytes& frame) { return Bytes(frame.begin() + 7, frame.end()); }
uint16_t transactionOf(const Bytes& frame) { return static_cast<uint16_t>(frame[0] << 8 | frame[1]); }

std::unique_ptr<Client> connect(const ScriptedSlave& slave) {
  ClientConfig config;
  config.timeout = 300ms;
  auto client = NewClient(slave.URL(), config);
  EXPECT_TRUE(client) << client.error().text;
  EXPECT_TRUE((*client)->Open());
  return std::move(*client);
}

TEST(ClientFaultsTest, DamagedRtuAnswersAreRejectedAndTheNextAnswerIsTaken) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& request)> answer;
    std::string error;
  };
  const Case cases[] = {
      {"bad crc",
       [](const Bytes& req) {
         auto f = RtuFrame(1, goodPdu(rtuRequestPdu(req)));
         f.back() ^= 0x5A;
         return f;
       },
       "bad crc"},
      {"short frame", [](const Bytes&) { return Bytes{0x01, 0x03, 0x02, 0x00}; }, "short frame"},
      {"other unit", [](const Bytes& req) { return RtuFrame(7, goodPdu(rtuRequestPdu(req))); }, "bad unit id"},
      {"other function", [](const Bytes& req) { return RtuFrame(1, Bytes{0x04, 0x02, 0x00, 0x01}); },
       "protocol error"},
      {"unknown function", [](const Bytes&) { return RtuFrame(1, Bytes{0x2B, 0x0E, 0x01}); }, "protocol error"},
      {"byte count for two registers", [](const Bytes&) { return RtuFrame(1, Bytes{0x03, 0x04, 0, 1, 0, 2}); },
       "protocol error"},
      {"unknown exception", [](const Bytes&) { return RtuFrame(1, Bytes{0x83, 0x20}); },
       "unknown exception code (32)"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> broken = true;
    auto slave = ScriptedSlave::Start(ScriptedSlave::Framing::Rtu, [&](const Bytes& req) {
      return Reply{broken ? c.answer(req) : RtuFrame(1, goodPdu(rtuRequestPdu(req)))};
    });
    ASSERT_TRUE(slave);
    auto client = connect(*slave);
    auto r = client->ReadHoldingRegisters(0x0102, 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.name << ": " << r.error().text;
    broken = false;
    auto next = client->ReadHoldingRegisters(0x0304, 1);
    ASSERT_TRUE(next) << c.name << ": " << next.error().text;
    EXPECT_EQ(next->at(0), 0x0304) << c.name;
  }
}

TEST(ClientFaultsTest, TcpAnswersAreMatchedByTransactionAndUnit) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& request)> answer;
    std::string error;  // empty: the good value is read
  };
  auto frame = [](uint16_t tid, uint8_t unit, const Bytes& pdu) { return TcpFrame(tid, unit, pdu); };
  const Case cases[] = {
      {"other unit", [&](const Bytes& req) { return frame(transactionOf(req), 9, goodPdu(tcpRequestPdu(req))); },
       "bad unit id"},
      {"future transaction",
       [&](const Bytes& req) { return frame(transactionOf(req) + 1, 1, goodPdu(tcpRequestPdu(req))); },
       "protocol error"},
      {"protocol id 1",
       [&](const Bytes& req) {
         auto f = frame(transactionOf(req), 1, goodPdu(tcpRequestPdu(req)));
         f[3] = 1;
         return f;
       },
       "unknown protocol identifier"},
      {"stale answer first",
       [&](const Bytes& req) {
         auto stale = frame(transactionOf(req) - 1, 1, Bytes{0x03, 0x02, 0xDE, 0xAD});
         auto good = frame(transactionOf(req), 1, goodPdu(tcpRequestPdu(req)));
         stale.insert(stale.end(), good.begin(), good.end());
         return stale;
       },
       ""},
      {"header only", [&](const Bytes& req) { return Bytes(req.begin(), req.begin() + 7); }, "request timed out"},
  };
  for (const auto& c : cases) {
    auto slave = ScriptedSlave::Start(ScriptedSlave::Framing::Tcp, [&](const Bytes& req) { return Reply{c.answer(req)}; });
    ASSERT_TRUE(slave);
    auto client = connect(*slave);
    auto r = client->ReadHoldingRegisters(0x0102, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->at(0), 0x0102) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.name << ": " << r.error().text;
    }
  }
}

TEST(ClientFaultsTest, ConnectionClosedMidRequest) {
  for (auto framing : {ScriptedSlave::Framing::Tcp, ScriptedSlave::Framing::Rtu}) {
    auto slave = ScriptedSlave::Start(framing, [](const Bytes&) { return Reply{{}, true}; });
    ASSERT_TRUE(slave);
    auto client = connect(*slave);
    auto r = client->WriteSingleRegister(1, 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text == "connection closed by peer" || r.error().text == "connection reset by peer")
        << r.error().text;
  }
}

// An answer that misses its time-out must never be taken for the answer to the next request of
// the same shape. RTU recognises it only by when it comes (the line is left to fall quiet after
// a failure), Modbus TCP by its transaction id.
TEST(ClientFaultsTest, LateAnswerIsNeverTakenForTheNextOne) {
  using testing::Behaviour;
  using testing::FakeSlave;
  struct Case {
    const char* name;
    Behaviour first;   // the request that times out
    Behaviour second;  // the next one, which must get its own answer
  };
  // Delays around the 100 ms time-out: the first answer arrives while the client waits for
  // the second, which the slave takes its time with.
  const Case cases[] = {
      {"late", Behaviour::Late(), Behaviour::Answer()},
      {"late on the clock", Behaviour::Delay(120ms), Behaviour::Delay(60ms)},
  };
  for (auto framing : {FakeSlave::Framing::Rtu, FakeSlave::Framing::Tcp}) {
    for (const auto& c : cases) {
      const std::string name = std::string(framing == FakeSlave::Framing::Rtu ? "rtu " : "tcp ") + c.name;
      FakeSlave slave(framing);
      slave.SetHolding(1, 1, 111);
      slave.SetHolding(1, 2, 222);
      ClientConfig config;
      config.timeout = 100ms;
      auto client = slave.NewClient(config);
      ASSERT_TRUE(client->Open());
      slave.Script(c.first);
      slave.Script(c.second);
      auto late = client->ReadHoldingRegisters(1, 1);
      ASSERT_FALSE(late) << name;
      EXPECT_EQ(late.error().text, "request timed out") << name;
      auto next = client->ReadHoldingRegisters(2, 1);
      ASSERT_TRUE(next) << name << ": " << next.error().text;
      EXPECT_EQ(next->at(0), 222) << name;
      auto after = client->ReadHoldingRegisters(1, 1);
      ASSERT_TRUE(after) << name << ": " << after.error().text;
      EXPECT_EQ(after->at(0), 111) << name;
    }
  }
}

// A very late answer that does not fit the request it meets (two registers where one was
// asked) is thrown away together with what follows it: the real answer to that request, which
// would otherwise be taken for the answer to the next one.
TEST(ClientFaultsTest, RtuAnswerOfAnotherShapeIsDiscardedWithWhatFollows) {
  using testing::Behaviour;
  using testing::FakeSlave;
  FakeSlave slave(FakeSlave::Framing::Rtu);
  slave.SetHolding(1, 1, 111);
  slave.SetHolding(1, 2, 222);
  ClientConfig config;
  config.timeout = 200ms;
  auto client = slave.NewClient(config);
  ASSERT_TRUE(client->Open());
  // Times from the first request: it times out at 200 ms and the line is quiet until 250 ms,
  // when the second request goes out. The first answer comes at 400 ms and is rejected; the
  // second comes at 430 ms, while the line is left to fall quiet; the third request goes out
  // at 480 ms or later.
  slave.Script(Behaviour::Delay(400ms));
  slave.Script(Behaviour::Delay(180ms));
  slave.Script(Behaviour::Delay(100ms));
  ASSERT_FALSE(client->ReadHoldingRegisters(1, 2));
  auto second = client->ReadHoldingRegisters(1, 1);
  if (!second) {
    EXPECT_FALSE(second.error().text.starts_with("connection")) << second.error().text;
  }
  auto third = client->ReadHoldingRegisters(2, 1);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->at(0), 222);
}

// Requests the protocol does not allow are refused by the client itself, with a text the
// poller classifies as the parameter's own error and a detail naming the problem, and nothing
// reaches the line. The limits themselves are accepted.
TEST(ClientRefusalTest, ImpossibleRequestsAreRefusedBeforeSending) {
  using testing::FakeSlave;
  struct Case {
    const char* name;
    std::function<Status(Client&)> call;
    const char* detail;  // empty: the request is allowed and sent
  };
  auto status = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"125 registers", [&](Client& c) { return status(c.ReadHoldingRegisters(0, 125)); }, ""},
      {"126 registers", [&](Client& c) { return status(c.ReadHoldingRegisters(0, 126)); }, "quantity 126 outside 1..125"},
      {"0 registers", [&](Client& c) { return status(c.ReadInputRegisters(0, 0)); }, "quantity 0 outside 1..125"},
      {"2000 coils", [&](Client& c) { return status(c.ReadCoils(0, 2000)); }, ""},
      {"2001 coils", [&](Client& c) { return status(c.ReadCoils(0, 2001)); }, "quantity 2001 outside 1..2000"},
      {"0 discrete", [&](Client& c) { return status(c.ReadDiscreteInputs(0, 0)); }, "quantity 0 outside 1..2000"},
      {"last register", [&](Client& c) { return status(c.ReadHoldingRegisters(65535, 1)); }, ""},
      {"past the last register", [&](Client& c) { return status(c.ReadInputRegisters(65535, 2)); },
       "address 65535 + quantity 2 runs past 65535"},
      {"bits past the end", [&](Client& c) { return status(c.ReadDiscreteInputs(65000, 537)); },
       "address 65000 + quantity 537 runs past 65535"},
      {"bits to the end", [&](Client& c) { return status(c.ReadCoils(65000, 536)); }, ""},
      {"123 values", [&](Client& c) { return c.WriteMultipleRegisters(0, std::vector<uint16_t>(123)); }, ""},
      {"124 values", [&](Client& c) { return c.WriteMultipleRegisters(0, std::vector<uint16_t>(124)); },
       "124 registers, at most 123 per write"},
      {"70000 values", [&](Client& c) { return c.WriteMultipleRegisters(0, std::vector<uint16_t>(70000)); },
       "70000 registers, at most 123 per write"},
      {"no values", [&](Client& c) { return c.WriteMultipleRegisters(0, {}); }, "quantity 0 outside 1..123"},
      {"values past the end", [&](Client& c) { return c.WriteMultipleRegisters(65534, {1, 2, 3}); },
       "address 65534 + quantity 3 runs past 65535"},
  };
  for (const auto& c : cases) {
    FakeSlave slave(FakeSlave::Framing::Rtu);
    auto client = slave.NewClient({});
    ASSERT_TRUE(client->Open());
    auto got = c.call(*client);
    if (*c.detail == 0) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(slave.Requests().size(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text, std::string("unexpected parameters: ") + c.detail) << c.name;
    EXPECT_TRUE(slave.Requests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace velmora::modbus
