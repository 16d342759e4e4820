// The bridge killed with SIGKILL in the middle of a storm of configuration writes, then started
// again on the same database files, several times over. Each writer thread keeps the state the
// API acknowledged for its own records plus the one request it had in flight when the process
// died (that one may or may not have been applied); after every restart the API must show
// exactly that, and both database files must pass SQLite's integrity check.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// The members a writer sends and later compares; everything else is the API's business.
const std::vector<std::string> kDeviceFields = {"gatewayId", "name", "slaveId", "pollSeconds"};
// The `quantity` member a parameter is created with and the `enabled` flag added to device bodies
// are sent but left out of every comparison.
const std::vector<std::string> kParamFields = {"deviceId", "pkey", "name", "address", "scale", "dataType"};

// Only the members the expected object carries are compared: expected {"name":"a"} matches stored
// {"name":"a","slaveId":3}, while a member present in expected but absent from stored fails.
bool Matches(const json& stored, const json& expected, const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    if (!expected.contains(f)) continue;
    if (!stored.contains(f) || stored[f] != expected[f]) return false;
  }
  return true;
}

// Every kind `step` can send; `Settle` has a case for each one, so a new kind needs a branch in
// both.
enum class Kind { CreateDevice, UpdateDevice, RenameDevice, DeleteDevice, CreateParam, UpdateParam, DeleteParam, UpdateGateway };

// A request sent but not answered: the process died under it.
struct InFlight {
  Kind kind;
  int64_t id = 0;  // the record changed, or the device a parameter is created under
  json fields;     // what the request would store
};

// One writer's records as the API acknowledged them. The state lives across restarts.
class Writer {
 public:
  // Each writer has its own engine, seeded apart, so its sequence of choices does not depend on
  // draws made by other threads.
  Writer(int index, unsigned seed) : index_(index), rng_(seed) {}

  // Runs once, before any storm, and the gateway id stays fixed across restarts; `Verify` uses it
  // to tell this writer's devices from the other writers' in the shared listing.
  void Setup(const Bridge& b) {
    gateway_ = {{"name", "storm-" + std::to_string(index_)}, {"host", "127.0.0.1"}, {"port", 1502}, {"enabled", false}};
    gatewayID_ = CreateGateway(b, gateway_);
  }

  // Sends requests until `stop` is set or one goes unanswered.
  void Storm(const Bridge& b, const std::atomic<bool>& stop) {
    while (!stop && !inflight_) step(b);
  }

  // Compares the API's view after a restart with the acknowledged state; returns the problems.
  std::vector<std::string> Verify(const json& gateways, const json& devices) const;
  // Adopts what the restarted process shows for the request that had no answer.
  void Settle(const json& gateways, const json& devices);

  // Counts every 2xx answer over all rounds, including updates that replaced earlier acknowledged
  // values.
  int acknowledged() const { return acked_; }
  std::vector<std::string> errors() const { return errors_; }

 private:
  // Uniform in [0, n-1]; n must be at least 1, which is why `anyOf` is only reached on maps that
  // `step` has made non-empty.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class Map>
  int64_t anyOf(const Map& m) {
    auto it = m.begin();
    std::advance(it, pick(static_cast<int>(m.size())));
    return it->first;
  }
  // `seq_` only grows and lives across restarts, so names never repeat within a writer: with
  // `seq_` at 2, writer 2's fresh("d") gives "w2-d3".
  std::string fresh(const std::string& what) { return "w" + std::to_string(index_) + "-" + what + std::to_string(++seq_); }
  // `enabled` is added to the body only, not to the fields kept for comparison.
  json deviceBody(const json& fields) const {
    json body = fields;
    body["enabled"] = true;
    return body;
  }

  void step(const Bridge& b);
  // Sends one request; on an answer returns its status, else records it as in flight.
  std::optional<int> send(const Bridge& b, const std::string& method, const std::string& path, const json& body,
                          InFlight what, json* answer = nullptr);
  void unexpected(const std::string& what, int status) {
    errors_.push_back(what + " -> " + std::to_string(status));
  }

  int index_;
  std::mt19937 rng_;
  int seq_ = 0;
  int acked_ = 0;
  int64_t gatewayID_ = 0;
  json gateway_;
  std::map<int64_t, json> devices_;  // id -> acknowledged fields
  std::map<int64_t, json> params_;
  std::set<int64_t> deletedDevices_;
  std::set<int64_t> deletedParams_;
  std::optional<InFlight> inflight_;
  std::vector<std::string> errors_;
};

// A status of 0 is taken as no answer; the request is then kept as the single in-flight one, and
// `Storm` stops looping because `inflight_` is set.
std::optional<int> Writer::send(const Bridge& b, const std::string& method, const std::string& path, const json& body,
                                InFlight what, json* answer) {
  HttpAnswer a = b.Request(method, path, body.is_null() ? "" : body.dump());
  if (a.status == 0) {
    inflight_ = std::move(what);
    return std::nullopt;
  }
  if (answer) *answer = Body(a);
  if (a.status / 100 == 2) ++acked_;
  return a.status;
}

void Writer::step(const Bridge& b) {
  // r chooses the request: 0–14 create device, 15–24 update, 25–31 rename, 32–37 delete (only with
  // more than three devices, else a parameter create), 38–64 create parameter, 65–84 update
  // parameter, 85–94 delete parameter, 95–99 gateway update.
  int r = pick(100);
  // Keeping at least three devices guarantees that `anyOf(devices_)` below never sees an empty
  // map.
  if (devices_.size() < 3 || r < 15) {
    // The braced list is evaluated left to right, so `fresh` bumps `seq_` before `slaveId` reads
    // it: `seq_` reaching 241 gives slave 2, repeating an earlier address.
    json fields = {{"gatewayId", gatewayID_}, {"name", fresh("d")}, {"slaveId", 1 + seq_ % 240}, {"pollSeconds", 1 + pick(60)}};
    json answer;
    auto status = send(b, "POST", "/api/devices", deviceBody(fields), {Kind::CreateDevice, 0, fields}, &answer);
    if (!status) return;
    if (*status == 200) {
      // The new id comes from the answer body; a body without an id files the device under 0.
      devices_[answer.value("id", int64_t{0})] = fields;
    } else if (*status != 409) {  // 409: that slave address is still taken by an older device
      unexpected("create device", *status);
    }
    return;
  }
  if (r < 25) {
    int64_t id = anyOf(devices_);
    // A copy, so that an update the API rejects or never answers leaves the acknowledged state
    // unchanged.
    json fields = devices_[id];
    fields["name"] = fresh("u");
    fields["pollSeconds"] = 1 + pick(60);
    auto status = send(b, "PUT", "/api/devices/" + std::to_string(id), deviceBody(fields), {Kind::UpdateDevice, id, fields});
    if (status && *status == 200) devices_[id] = fields;
    if (status && *status != 200) unexpected("update device", *status);
    return;
  }
  if (r < 32) {
    int64_t id = anyOf(devices_);
    json fields = devices_[id];
    fields["name"] = fresh("r");
    // Only the name goes over the wire, but the in-flight record holds the full device so `Verify`
    // and `Settle` can compare every device field.
    auto status = send(b, "PUT", "/api/devices/" + std::to_string(id) + "/rename", json{{"name", fields["name"]}},
                       {Kind::RenameDevice, id, fields});
    if (status && *status == 200) devices_[id] = fields;
    if (status && *status != 200) unexpected("rename device", *status);
    return;
  }
  // Requiring more than three leaves at least three devices after a delete, keeping the
  // create-first rule above from firing every time.
  if (r < 38 && devices_.size() > 3) {
    int64_t id = anyOf(devices_);
    auto status = send(b, "DELETE", "/api/devices/" + std::to_string(id), nullptr, {Kind::DeleteDevice, id, {}});
    if (status && *status == 200) {
      devices_.erase(id);
      deletedDevices_.insert(id);
      // The device's parameters are expected to go with it; moving them to `deletedParams_` lets
      // `Verify` report any that come back.
      std::erase_if(params_, [&](const auto& p) {
        if (p.second["deviceId"] != id) return false;
        deletedParams_.insert(p.first);
        return true;
      });
    }
    if (status && *status != 200) unexpected("delete device", *status);
    return;
  }
  static const double kScales[] = {1, 0.1, 0.5, 2, 0.01};
  static const char* kTypes[] = {"uint16", "int16", "uint32", "float32"};
  // An empty parameter map forces a create, so the update and delete branches below always have a
  // parameter to pick.
  if (r < 65 || params_.empty()) {
    int64_t device = anyOf(devices_);
    // Two registers suit every type here; the 32-bit ones need them.
    json fields = {{"deviceId", device}, {"pkey", fresh("p")}, {"name", fresh("n")}, {"address", pick(1000)},
                   {"quantity", 2}, {"scale", kScales[pick(5)]}, {"dataType", kTypes[pick(4)]}};
    json answer;
    auto status = send(b, "POST", "/api/devices/" + std::to_string(device) + "/params", fields,
                       {Kind::CreateParam, device, fields}, &answer);
    if (status && *status == 200) params_[answer.value("id", int64_t{0})] = fields;
    if (status && *status != 200) unexpected("create param", *status);
    return;
  }
  if (r < 85) {
    int64_t id = anyOf(params_);
    json fields = params_[id];
    fields["name"] = fresh("m");
    fields["address"] = pick(1000);
    fields["scale"] = kScales[pick(5)];
    auto status = send(b, "PUT", "/api/params/" + std::to_string(id), fields, {Kind::UpdateParam, id, fields});
    if (status && *status == 200) params_[id] = fields;
    if (status && *status != 200) unexpected("update param", *status);
    return;
  }
  if (r < 95) {
    int64_t id = anyOf(params_);
    auto status = send(b, "DELETE", "/api/params/" + std::to_string(id), nullptr, {Kind::DeleteParam, id, {}});
    if (status && *status == 200) {
      params_.erase(id);
      deletedParams_.insert(id);
    }
    if (status && *status != 200) unexpected("delete param", *status);
    return;
  }
  // The whole gateway is sent with a new name, but only the name is checked after a restart.
  json fields = gateway_;
  fields["name"] = fresh("g");
  auto status = send(b, "PUT", "/api/gateways/" + std::to_string(gatewayID_), fields, {Kind::UpdateGateway, gatewayID_, fields});
  if (status && *status == 200) gateway_ = fields;
  if (status && *status != 200) unexpected("update gateway", *status);
}

// Indexes of what the restarted API lists.
struct Seen {
  // Parameters are not listed separately: each comes nested in its device's `params` array, and a
  // device without one contributes none.
  std::map<int64_t, json> devices;
  std::map<int64_t, json> params;
  explicit Seen(const json& all) {
    for (const auto& d : all) {
      devices[d.value("id", int64_t{0})] = d;
      for (const auto& p : d.value("params", json::array())) params[p.value("id", int64_t{0})] = p;
    }
  }
};

// Must run before `Settle`, which clears the in-flight request this check depends on to excuse its
// possible outcomes.
std::vector<std::string> Writer::Verify(const json& gateways, const json& devices) const {
  std::vector<std::string> out;
  auto tag = "writer " + std::to_string(index_) + ": ";
  // Device creates carry id 0 and parameter creates carry the device id, so `is` matches a lost
  // create only when given exactly those ids.
  auto is = [&](Kind k, int64_t id) { return inflight_ && inflight_->kind == k && inflight_->id == id; };
  Seen seen(devices);

  json gw;
  for (const auto& g : gateways) {
    if (g.value("id", int64_t{0}) == gatewayID_) gw = g;
  }
  // The gateway must be listed and carry either the acknowledged name or, if a gateway update was
  // lost, that update's name.
  bool gwOK = gw.is_object() && (gw["name"] == gateway_["name"] ||
                                 (is(Kind::UpdateGateway, gatewayID_) && gw["name"] == inflight_->fields["name"]));
  if (!gwOK) out.push_back(tag + "gateway " + gw.dump() + ", acknowledged " + gateway_.dump());

  for (const auto& [id, fields] : devices_) {
    auto it = seen.devices.find(id);
    if (it == seen.devices.end()) {
      // A missing acknowledged device is excused only by a lost delete of that very device.
      if (!is(Kind::DeleteDevice, id)) out.push_back(tag + "acknowledged device " + std::to_string(id) + " is gone");
      continue;
    }
    bool pending = is(Kind::UpdateDevice, id) || is(Kind::RenameDevice, id);
    // Either the acknowledged state or the lost update's state passes, never a mix of fields from
    // both.
    if (!Matches(it->second, fields, kDeviceFields) && !(pending && Matches(it->second, inflight_->fields, kDeviceFields))) {
      out.push_back(tag + "device " + it->second.dump() + ", acknowledged " + fields.dump());
    }
  }
  for (const auto& [id, fields] : params_) {
    auto it = seen.params.find(id);
    if (it == seen.params.end()) {
      int64_t device = fields["deviceId"];
      // A missing parameter is excused by its own lost delete or by a lost delete of its device.
      if (!is(Kind::DeleteParam, id) && !is(Kind::DeleteDevice, device)) {
        out.push_back(tag + "acknowledged parameter " + std::to_string(id) + " is gone");
      }
      continue;
    }
    bool pending = is(Kind::UpdateParam, id);
    if (!Matches(it->second, fields, kParamFields) && !(pending && Matches(it->second, inflight_->fields, kParamFields))) {
      out.push_back(tag + "parameter " + it->second.dump() + ", acknowledged " + fields.dump());
    }
  }
  for (int64_t id : deletedDevices_) {
    if (seen.devices.count(id)) out.push_back(tag + "deleted device " + std::to_string(id) + " is back");
  }
  for (int64_t id : deletedParams_) {
    if (seen.params.count(id)) out.push_back(tag + "deleted parameter " + std::to_string(id) + " is back");
  }
  // Records nobody acknowledged: only the unanswered create may have left one.
  int strays = 0;
  for (const auto& [id, d] : seen.devices) {
    // Devices on other gateways belong to other writers and are skipped.
    if (d.value("gatewayId", int64_t{0}) != gatewayID_ || devices_.count(id)) continue;
    if (is(Kind::CreateDevice, 0) && Matches(d, inflight_->fields, kDeviceFields) && ++strays == 1) continue;
    out.push_back(tag + "unacknowledged device " + d.dump());
  }
  for (const auto& [id, p] : seen.params) {
    // Only parameters under devices this writer acknowledged are examined; those under other
    // writers' devices are skipped.
    if (params_.count(id) || !devices_.count(p.value("deviceId", int64_t{0}))) continue;
    // The lost create's id is the device id, so the match relies on `deviceId` inside the compared
    // fields.
    if (inflight_ && inflight_->kind == Kind::CreateParam && Matches(p, inflight_->fields, kParamFields) && ++strays == 1) continue;
    out.push_back(tag + "unacknowledged parameter " + p.dump());
  }
  return out;
}

// Folds the outcome of the lost request into the acknowledged state and clears it, which lets the
// next `Storm` run.
void Writer::Settle(const json& gateways, const json& devices) {
  if (!inflight_) return;
  Seen seen(devices);
  InFlight f = *inflight_;
  // Reset before the switch, so every branch leaves the writer with nothing in flight whether or
  // not the change took effect.
  inflight_.reset();
  switch (f.kind) {
    case Kind::CreateDevice:
      for (const auto& [id, d] : seen.devices) {
        // Any unlisted record matching the lost create is adopted; `Verify` has already failed the
        // run if there was more than one.
        if (!devices_.count(id) && Matches(d, f.fields, kDeviceFields)) devices_[id] = f.fields;
      }
      break;
    case Kind::CreateParam:
      for (const auto& [id, p] : seen.params) {
        if (!params_.count(id) && Matches(p, f.fields, kParamFields)) params_[id] = f.fields;
      }
      break;
    case Kind::UpdateDevice:
    case Kind::RenameDevice:
      if (seen.devices.count(f.id) && Matches(seen.devices[f.id], f.fields, kDeviceFields)) devices_[f.id] = f.fields;
      break;
    case Kind::UpdateParam:
      if (seen.params.count(f.id) && Matches(seen.params[f.id], f.fields, kParamFields)) params_[f.id] = f.fields;
      break;
    case Kind::UpdateGateway:
      for (const auto& g : gateways) {
        if (g.value("id", int64_t{0}) == gatewayID_ && g["name"] == f.fields["name"]) gateway_ = f.fields;
      }
      break;
    case Kind::DeleteDevice:
      // The delete counts as applied only when the device is no longer listed.
      if (!seen.devices.count(f.id)) {
        devices_.erase(f.id);
        deletedDevices_.insert(f.id);
        std::erase_if(params_, [&](const auto& p) { return p.second["deviceId"] == f.id; });
      }
      break;
    case Kind::DeleteParam:
      if (!seen.params.count(f.id)) {
        params_.erase(f.id);
        deletedParams_.insert(f.id);
      }
      break;
  }
}

class CrashTest : public ::testing::Test {
 protected:
  // The seed comes from `VELMORA_CRASH_SEED` when set, otherwise from `std::random_device`, and is
  // printed so a failing run can be repeated.
  void SetUp() override {
    const char* env = std::getenv("VELMORA_CRASH_SEED");
    seed_ = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::printf("crash_test seed %u (VELMORA_CRASH_SEED reproduces it)\n", seed_);
    rng_.seed(seed_);
  }

  // Inclusive at both ends: ms(200, 1500) can return 200 or 1500.
  int ms(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Checks copies of the files as the kill left them (with their journal or write-ahead log),
  // so that the restart still finds the originals untouched and recovers them itself. A kill
  // early in start-up may come before a file exists; nothing to check then.
  void ExpectSound(const Bridge& b, const std::string& when) {
    // Both databases are checked the same way; an entry whose file does not exist yet is skipped.
    for (const auto& [path, what] : {std::pair{b.dbPath(), "configuration"}, std::pair{b.libPath(), "template"}}) {
      if (!std::filesystem::exists(path)) continue;
      TempDir copy;
      std::string target = copy.file("check.db");
      // Whichever of the log files exist are copied under the same suffixes, so the check sees the
      // copy in the state the kill left.
      for (const char* suffix : {"", "-wal", "-journal"}) {
        if (std::filesystem::exists(path + suffix)) std::filesystem::copy_file(path + suffix, target + suffix);
      }
      EXPECT_EQ(IntegrityCheck(target, /*recover=*/true), "ok") << what << " database " << when;
    }
  }

  TempDir dir_;
  unsigned seed_ = 0;
  std::mt19937 rng_;
};

TEST_F(CrashTest, AcknowledgedChangesSurviveKill) {
  // Four storm rounds plus the kill during start-up and the one after setup give the kKills + 2
  // printed at the end.
  constexpr int kWriters = 4;
  constexpr int kKills = 4;

  // First kill while the process creates and seeds both files.
  {
    Bridge b(dir_);
    // The process is launched directly rather than through `Start`, so the kill can land before
    // the bridge has finished creating its files.
    std::vector<std::string> argv = {BridgeBinary(), "-addr", b.addr(), "-db", b.dbPath(), "-libdb", b.libPath()};
    Process p(argv, dir_.file("bridge.log"), dir_.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(0, 400)));
    p.Stop(SIGKILL);
    ExpectSound(b, "after a kill during start-up");
  }

  std::vector<Writer> writers;
  // Writer seeds are seed_ + 1 + i, so they differ from each other and from the test's own engine.
  for (int i = 0; i < kWriters; ++i) writers.emplace_back(i, seed_ + 1 + static_cast<unsigned>(i));
  {
    Bridge b(dir_);
    ASSERT_TRUE(b.Start()) << b.log();
    for (auto& w : writers) w.Setup(b);
    // `Stop` is expected to report a signal death as 128 plus the signal number.
    EXPECT_EQ(b.Stop(SIGKILL), 128 + SIGKILL);
  }

  // Each round restarts on the same files, checks and settles every writer, then storms and kills
  // again.
  for (int round = 1; round <= kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    Bridge b(dir_);
    ASSERT_TRUE(b.Start()) << "does not start after a kill:\n" << b.log();
    json gateways = Call(b, "GET", "/api/gateways");
    json devices = Call(b, "GET", "/api/devices");
    // `Verify` has to come first: `Settle` consumes the in-flight request it checks against.
    for (auto& w : writers) {
      for (const auto& problem : w.Verify(gateways, devices)) ADD_FAILURE() << problem;
      w.Settle(gateways, devices);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Each thread holds a reference to its writer; `writers` is not resized while the threads run,
    // so those references stay valid.
    for (auto& w : writers) threads.emplace_back([&] { w.Storm(b, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(200, 1500)));
    // `stop` is set only after the kill, so threads keep sending into the dead process; a thread
    // that sees `stop` between requests ends the round with nothing in flight.
    EXPECT_EQ(b.Stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    // All threads are joined before the files are copied and before the next round reuses the
    // writers.
    for (auto& t : threads) t.join();
    ExpectSound(b, "after kill " + std::to_string(round));
  }

  // The last kill's changes, then an orderly stop.
  Bridge b(dir_);
  ASSERT_TRUE(b.Start()) << b.log();
  json gateways = Call(b, "GET", "/api/gateways");
  json devices = Call(b, "GET", "/api/devices");
  int acknowledged = 0;
  for (auto& w : writers) {
    for (const auto& problem : w.Verify(gateways, devices)) ADD_FAILURE() << problem;
    // Unexpected statuses collected over every round are reported only here.
    for (const auto& e : w.errors()) ADD_FAILURE() << "unexpected answer: " << e;
    acknowledged += w.acknowledged();
  }
  EXPECT_EQ(b.Stop(SIGTERM), 0) << b.log();
  ExpectSound(b, "after the orderly stop");
  // `devices` is the final listing, so the count covers every writer's devices.
  std::printf("crash_test: %d kills, %d acknowledged changes, %zu devices at the end\n", kKills + 2, acknowledged,
              devices.size());
}

}  // namespace
}  // namespace velmora::testing
