// The client over the in-memory slave the runner tests use: both framings, every scripted
// behaviour the runner tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "modbus/client.h"
#include "tests/support/fake_transport.h"

namespace velmora::modbus {
namespace {

using testing::Behaviour;
using testing::FakeSlave;
using namespace std::chrono_literals;

// Runs every test once per framing. SetUp opens a client with a 50 ms timeout on unit 3, so
// scripted delays below that still get answered.
class FakeSlaveTest : public ::testing::TestWithParam<FakeSlave::Framing> {
 protected:
  void SetUp() override {
    ClientConfig config;
    config.timeout = 50ms;
    client_ = slave_.NewClient(config);
    ASSERT_TRUE(client_->Open());
    client_->SetUnitID(3);
  }

  FakeSlave slave_{GetParam()};
  // Declared after slave_, so it is destroyed first and the client never outlives the slave it
  // talks to.
  std::unique_ptr<Client> client_;
};

TEST_P(FakeSlaveTest, ReadsAndWritesTheModel) {
  slave_.SetHolding(3, 10, 0x1234);
  slave_.SetInput(3, 11, 7);
  slave_.SetCoil(3, 2, true);
  slave_.SetDiscrete(3, 5, true);
  // Unit 4 holds a value at the same address, to show that reads and writes on unit 3 never reach
  // another unit's tables.
  slave_.SetHolding(4, 10, 0x9999);  // another unit's table

  auto holding = client_->ReadHoldingRegisters(10, 2);
  ASSERT_TRUE(holding) << holding.error().text;
  EXPECT_EQ(*holding, (std::vector<uint16_t>{0x1234, 0}));
  auto input = client_->ReadInputRegisters(11, 1);
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(input->at(0), 7);
  auto coils = client_->ReadCoils(0, 10);
  ASSERT_TRUE(coils) << coils.error().text;
  // Ten coils from address 0 come back as ten bools, with only coil 2 set.
  EXPECT_EQ(*coils, (std::vector<bool>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  auto discrete = client_->ReadDiscreteInputs(5, 1);
  ASSERT_TRUE(discrete) << discrete.error().text;
  EXPECT_TRUE(discrete->at(0));

  ASSERT_TRUE(client_->WriteSingleCoil(7, true));
  ASSERT_TRUE(client_->WriteSingleRegister(20, 215));
  ASSERT_TRUE(client_->WriteMultipleRegisters(30, {1, 2}));
  EXPECT_TRUE(slave_.Coil(3, 7));
  EXPECT_EQ(slave_.Holding(3, 20), 215);
  EXPECT_EQ(slave_.Holding(3, 31), 2);
  EXPECT_EQ(slave_.Holding(4, 20), 0);

  auto requests = slave_.Requests();
  // Seven requests: four reads in call order, then the coil write, the single register write and
  // the multiple register write.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].unit, 3);
  EXPECT_EQ(requests[0].function, 0x03);
  EXPECT_EQ(requests[0].address, 10);
  EXPECT_EQ(requests[0].quantity, 2);
  // The recorded coil write carries the value 1 for "on".
  EXPECT_EQ(requests[4].values, std::vector<uint16_t>{1});
  EXPECT_EQ(requests[6].function, 0x10);
  EXPECT_EQ(requests[6].values, (std::vector<uint16_t>{1, 2}));
}

TEST_P(FakeSlaveTest, ScriptedFaults) {
  slave_.SetHolding(3, 1, 11);
  // Each scripted behaviour answers one request, in the order scripted, and requests after the
  // script is used up get normal answers.
  slave_.Script(Behaviour::Silence());
  slave_.Script(Behaviour::Exception(2));
  // The 10 ms delay is under the 50 ms timeout, so this request still succeeds.
  slave_.Script(Behaviour::Delay(10ms));
  slave_.Script(Behaviour::Garbage());

  auto silent = client_->ReadHoldingRegisters(1, 1);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "request timed out");
  auto exception = client_->ReadHoldingRegisters(1, 1);
  ASSERT_FALSE(exception);
  EXPECT_EQ(exception.error().text, "illegal data address");
  auto delayed = client_->ReadHoldingRegisters(1, 1);
  ASSERT_TRUE(delayed) << delayed.error().text;
  EXPECT_EQ(delayed->at(0), 11);
  auto garbage = client_->ReadHoldingRegisters(1, 1);
  ASSERT_FALSE(garbage);
  // The garbage answer fails differently per framing, and a detail may follow, so only the prefix
  // is compared.
  const char* garbageError = GetParam() == FakeSlave::Framing::Rtu ? "protocol error" : "unknown protocol identifier";
  EXPECT_TRUE(garbage.error().text.starts_with(garbageError)) << garbage.error().text;
  EXPECT_EQ(slave_.ScriptLeft(), 0u);

  auto after = client_->ReadHoldingRegisters(1, 1);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->at(0), 11);
}

TEST_P(FakeSlaveTest, DropClosesUntilReopened) {
  // A drop answers with a connection reset and leaves the slave closed. Later requests fail with
  // "connection not open" until Open succeeds again.
  slave_.Script(Behaviour::Drop());
  auto dropped = client_->WriteSingleRegister(1, 2);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text, "connection reset by peer");
  EXPECT_FALSE(slave_.IsOpen());
  auto closed = client_->ReadHoldingRegisters(1, 1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "connection not open");

  // The next open fails with exactly this text; the one after it succeeds.
  slave_.FailOpens(1, "dial tcp 127.0.0.1:502: connection refused");
  auto refused = client_->Open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "dial tcp 127.0.0.1:502: connection refused");
  ASSERT_TRUE(client_->Open());
  EXPECT_TRUE(client_->ReadHoldingRegisters(1, 1));
  EXPECT_EQ(slave_.Opens(), 2);
  EXPECT_TRUE(slave_.WaitRequests(2, 1s));
}

// Opening a second client on the same slave takes the connection from the first. Destroying the
// second closes it, and that is counted once.
TEST_P(FakeSlaveTest, NewClientTakesTheConnectionOver) {
  auto second = slave_.NewClient({});
  ASSERT_TRUE(second->Open());
  second->SetUnitID(3);
  EXPECT_TRUE(second->ReadHoldingRegisters(0, 1));
  auto first = client_->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "connection not open");
  second.reset();
  EXPECT_FALSE(slave_.IsOpen());
  EXPECT_EQ(slave_.Closes(), 1);
}

// The lambda names the instances "rtu" and "tcp".
INSTANTIATE_TEST_SUITE_P(Framings, FakeSlaveTest, ::testing::Values(FakeSlave::Framing::Rtu, FakeSlave::Framing::Tcp),
                         [](const auto& info) { return info.param == FakeSlave::Framing::Rtu ? "rtu" : "tcp"; });

}  // namespace
}  // namespace velmora::modbus
