// End to end: commands from MQTT command topics and from Manager::Command, written to a
// libmodbus slave.
#include <gtest/gtest.h>

#include <algorithm>

#include "poller/testrig.h"
#include "tests/support/modbus_slave.h"

namespace velmora::poller {
namespace {

using testrig::LogCapture;
using testrig::Rig;
using velmora::testing::ModbusSlave;
using velmora::testing::WaitFor;

Parameter writable(const std::string& key, const std::string& regType, int address) {
  Parameter p;
  p.PKey = key;
  p.RegType = ParseRegKind(regType).value();
  p.Address = address;
  p.Access = AccessKind::RW;
  return p;
}

std::vector<ModbusEntry> writes(const Rig& rig, const std::string& key) {
  std::vector<ModbusEntry> out;
  for (ModbusEntry& e : rig.Traffic(key)) {
    if (e.Op == "write") out.push_back(std::move(e));
  }
  return out;
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slave = ModbusSlave::StartTcp();
    ASSERT_TRUE(slave);
    gw = rig.AddGateway({.port = slave->Port()});
    // Read once at connection, then only every minute: the writes are what the slave sees.
    dev = rig.AddDevice(gw, 1, "dev", 60);
    tag = "[gw " + std::to_string(gw) + "] ";
  }

  int64_t add(const Parameter& p) { return rig.AddParam(dev, p); }
  void start() {
    rig.mgr().ReloadAll();
    ASSERT_TRUE(logs.WaitFor(tag + "pollLoop"));
  }

  LogCapture logs;
  std::unique_ptr<ModbusSlave> slave;
  Rig rig;
  int64_t gw = 0;
  int64_t dev = 0;
  std::string tag;
};

TEST_F(WriteTest, FourWriteFormsFromTopicAndCommand) {
  add(writable("relay", "coil", 1));
  Parameter setp = writable("setp", "holding", 20);
  setp.Scale = 0.1;
  int64_t setpID = add(setp);
  Parameter f = writable("f", "holding", 30);
  f.DataType = DataKind::Float32;
  f.Quantity = 2;
  add(f);
  Parameter mode = writable("mode", "holding", 40);
  mode.WriteOn = 0x0100;
  mode.WriteOff = 0x0200;
  int64_t modeID = add(mode);
  Parameter bits = writable("bits", "holding", 50);
  bits.BitMask = 0x00F0;
  bits.BitShift = 4;
  int64_t bitsID = add(bits);
  int64_t inputID = add(writable("inp", "input", 60));
  slave->SetHolding(50, 0x1234);
  start();

  // Coil over MQTT.
  ASSERT_TRUE(rig.PublishCommandUntil("test/dev/relay/set", " ON ", [&] { return slave->Coil(1); }));
  ASSERT_TRUE(logs.WaitFor(tag + "dev1/relay := true"));
  auto coil = writes(rig, "relay");
  ASSERT_FALSE(coil.empty());
  EXPECT_EQ(coil[0].RegType, "coil");
  EXPECT_EQ(coil[0].Values, std::vector<int>{1});
  EXPECT_TRUE(coil[0].OK);
  const int coilWrites = static_cast<int>(coil.size());  // one, unless the first try was lost

  // Scaled single register through Command.
  ASSERT_TRUE(rig.mgr().Command(setpID, "21.5"));
  ASSERT_TRUE(WaitFor([&] { return slave->Holding(20) == 215; }));
  ASSERT_TRUE(logs.WaitFor(tag + "dev1/setp := 21.5 (рег 20)"));
  EXPECT_EQ(writes(rig, "setp").at(0).Values, std::vector<int>{215});

  // float32 as two words in one request (a single-register write cannot carry two).
  rig.PublishCommand("test/dev/f/set", "23.5");
  // The slave holds a written value before the runner has its answer and the traffic entry.
  ASSERT_TRUE(WaitFor([&] { return slave->Holding(30) == 0x41BC && !writes(rig, "f").empty(); }));
  auto fw = writes(rig, "f");
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].Quantity, 2);
  EXPECT_EQ(fw[0].Values, (std::vector<int>{0x41BC, 0}));

  // Fixed on/off words.
  ASSERT_TRUE(rig.mgr().Command(modeID, "off"));
  ASSERT_TRUE(WaitFor([&] { return slave->Holding(40) == 0x0200; }));
  ASSERT_TRUE(logs.WaitFor(tag + "dev1/mode := OFF (cmd 0x0200 → рег 0x0028)"));

  // Masked read-modify-write.
  ASSERT_TRUE(rig.mgr().Command(bitsID, "10"));
  ASSERT_TRUE(WaitFor([&] { return slave->Holding(50) == 0x12A4; }));
  ASSERT_TRUE(logs.WaitFor(tag + "dev1/bits := 10 (рег 0x0032 mask=0x00F0: 0x1234 → 0x12A4)"));
  // The extra read comes right before the write (the cyclic read may come before or after).
  auto rmw = rig.Traffic("bits");
  auto write = std::find_if(rmw.begin(), rmw.end(), [](const ModbusEntry& e) { return e.Op == "write"; });
  ASSERT_NE(write, rmw.end());
  ASSERT_NE(write, rmw.begin());
  const ModbusEntry& read = *(write - 1);
  EXPECT_EQ(read.Op, "read");
  EXPECT_EQ(read.ParamName, "bits (read-modify-write)");
  EXPECT_EQ(read.Quantity, 1);
  EXPECT_EQ(read.Values, std::vector<int>{0x1234});
  EXPECT_EQ(write->Values, std::vector<int>{0x12A4});
  EXPECT_EQ(write->ParamName, "bits");

  // An "input" parameter, even with access rw, is never written: not at its address in the
  // holding table either, from the API or from its topic.
  auto refused = rig.mgr().Command(inputID, "7");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kErrNotWritable);
  rig.PublishCommand("test/dev/inp/set", "7");
  rig.Flush();

  // A payload that is not a number nor an on/off word writes nothing, and says so.
  const int before = coilWrites + 4;  // one write per form above
  ASSERT_TRUE(WaitFor([&] { return slave->Writes() == before; }));
  auto unknown = rig.mgr().Command(setpID, "toggle");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Rejected);
  ASSERT_TRUE(logs.WaitFor(tag + "dev1/setp: не распознан payload \"toggle\""));
  ASSERT_TRUE(rig.mgr().Command(modeID, "on"));
  ASSERT_TRUE(WaitFor([&] { return slave->Holding(40) == 0x0100 && slave->Writes() > before; }));
  EXPECT_EQ(slave->Writes(), before + 1);
  EXPECT_EQ(slave->Holding(60), 0);
  EXPECT_TRUE(writes(rig, "inp").empty());
  EXPECT_EQ(writes(rig, "setp").size(), 1u);
  EXPECT_TRUE(rig.Param(setpID)->Error.empty());
}

TEST_F(WriteTest, StringParameterCannotBeWritten) {
  Parameter s = writable("name", "holding", 70);
  s.DataType = DataKind::String;
  int64_t id = add(s);
  start();
  auto st = rig.mgr().Command(id, "5");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "запись для типа \"string\" не поддержана");
  ASSERT_TRUE(logs.WaitFor(tag + "dev1/name: запись для типа \"string\" не поддержана"));
  EXPECT_TRUE(writes(rig, "name").empty());
}

TEST_F(WriteTest, FailedWriteMarksParameterAndPollingGoesOn) {
  int64_t id = add(writable("setp", "holding", 20));
  start();
  ASSERT_TRUE(rig.WaitParam(id, [](const ParamStatus& s) { return s.Online; }));
  slave->SetException(2);  // illegal data address: device-level
  auto answered = rig.mgr().Command(id, "5");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind, ErrorKind::DeviceError);
  EXPECT_EQ(answered.error().text, "illegal data address");
  ASSERT_TRUE(rig.WaitParam(id, [](const ParamStatus& s) { return !s.Error.empty(); }));
  EXPECT_EQ(rig.Param(id)->Error, "запись: illegal data address");
  EXPECT_FALSE(rig.Param(id)->Online);
  auto w = writes(rig, "setp");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_FALSE(w[0].OK);
  EXPECT_EQ(w[0].Err, "illegal data address");
  EXPECT_EQ(w[0].Values, std::vector<int>{5});  // what was to be written
  EXPECT_TRUE(rig.Gateway(gw)->Online);

  // The masked form reports a failed read before the write.
  Parameter bits = writable("bits", "holding", 50);
  bits.BitMask = 0x000F;
  int64_t bitsID = add(bits);
  rig.mgr().ReloadGateway(gw);
  // After its first (failing) read, so that read cannot overwrite the error of the command.
  ASSERT_TRUE(WaitFor([&] { return !rig.Traffic("bits").empty(); }));
  EXPECT_FALSE(rig.mgr().Command(bitsID, "1"));
  ASSERT_TRUE(rig.WaitParam(bitsID, [](const ParamStatus& s) { return s.Error.starts_with("RMW"); }));
  EXPECT_EQ(rig.Param(bitsID)->Error, "RMW read: illegal data address");
  EXPECT_TRUE(writes(rig, "bits").empty());
}

TEST_F(WriteTest, CommandErrors) {
  Parameter readOnly = writable("ro", "holding", 0);
  readOnly.Access = AccessKind::R;
  int64_t ro = add(readOnly);
  int64_t rw = add(writable("rw", "holding", 1));
  int64_t offGw = rig.AddGateway({.port = slave->Port(), .enabled = false});
  int64_t offParam = rig.AddParam(rig.AddDevice(offGw, 1, "off"), writable("x", "holding", 1));
  start();
  struct Case {
    int64_t id;
    const char* want;
  };
  for (Case c : {Case{999999, "параметр не найден"}, Case{ro, "параметр только для чтения"},
                 Case{offParam, "шлюз устройства не запущен"}}) {
    auto st = rig.mgr().Command(c.id, "1");
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text, c.want);
  }
  EXPECT_TRUE(rig.mgr().Command(rw, "1"));
  EXPECT_EQ(rig.Gateway(offGw)->Error, "отключён в настройках");
  EXPECT_FALSE(rig.Gateway(offGw)->Online);
}

TEST_F(WriteTest, DisabledDeviceOfRunningGatewayIsStillWritten) {
  int64_t other = rig.AddDevice(gw, 2, "sleepy", 60, false);
  rig.AddParam(other, writable("sw", "coil", 9));
  start();
  ASSERT_TRUE(rig.PublishCommandUntil("test/sleepy/sw/set", "1",
                                      [&] { return slave->Coil(9) && !rig.Traffic("sw").empty(); }));
  rig.Flush();
  for (const ModbusEntry& e : rig.Traffic("sw")) EXPECT_EQ(e.Op, "write");  // a disabled device is never read
}

// Every command ends in exactly one outcome of the bus diagnostics, on its gateway and its
// device, also when a burst of commands meets a connection the slave cuts.
TEST_F(WriteTest, EachCommandIsCountedOnceByItsOutcome) {
  int64_t rw = add(writable("rw", "holding", 1));
  int64_t offGw = rig.AddGateway({.port = slave->Port(), .enabled = false});
  int64_t offParam = rig.AddParam(rig.AddDevice(offGw, 1, "off"), writable("x", "holding", 1));
  start();
  ASSERT_TRUE(rig.mgr().Command(rw, "1"));
  EXPECT_FALSE(rig.mgr().Command(rw, "toggle"));   // refused at its turn: not a number
  EXPECT_FALSE(rig.mgr().Command(offParam, "1"));  // refused: its gateway has no runner
  slave->SetException(2);
  EXPECT_FALSE(rig.mgr().Command(rw, "2"));  // failed on the bus
  slave->SetException(0);
  slave->SetDropOnRequest(true);
  std::vector<std::shared_ptr<CommandTicket>> tickets;
  for (int i = 0; i < 5; ++i) {
    if (auto sent = rig.mgr().Submit(rw, "3")) tickets.push_back(sent->ticket);
  }
  for (auto& t : tickets) (void)t->wait(std::chrono::seconds(10), std::chrono::seconds(10));

  diag::Snapshot s = rig.mgr().Diag().Take(std::chrono::steady_clock::now());
  auto find = [](const std::vector<diag::Figures>& all, int64_t id) {
    auto it = std::find_if(all.begin(), all.end(), [&](const diag::Figures& f) { return f.id == id; });
    return it == all.end() ? diag::Figures{} : *it;
  };
  for (const diag::Figures& f : {find(s.gateways, gw), find(s.devices, dev)}) {
    const diag::Counts& c = f.total;
    EXPECT_EQ(c.written, 1u);
    EXPECT_GE(c.failed, 2u);  // the exception, and the write the slave cut
    EXPECT_GE(c.refused, 1u);
    EXPECT_EQ(c.written + c.failed + c.refused + c.expired + c.dropped, 8u) << "gateway or device " << f.id;
    EXPECT_EQ(c.queued(), 0u);
  }
  EXPECT_EQ(find(s.gateways, offGw).total.refused, 1u);
}

}  // namespace
}  // namespace velmora::poller
