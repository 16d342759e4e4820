// The configuration database: gateways, devices, parameters and the broker settings in one
// SQLite file. One connection serves the whole process; every statement goes through it, one
// after the other. Every read goes to the file; the handle keeps no other state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/models.h"

namespace velmora::core {

namespace sqlite {
class Database;
}

// An API token as the page lists it; the token itself is shown once and never stored.
struct ApiToken {
  int64_t ID = 0;
  std::string Name;
  std::string CreatedAt;  // local RFC 3339
};

class Store {
 public:
  // Opens (creating if missing, owner-only) and migrates the file. Fails with the database
  // error when the file cannot be opened or the schema script fails; of kind
  // ErrorKind::Damaged when the file is not a database or is corrupt (also when a column
  // addition meets that), so that start-up can set the file aside.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();

  Status Close();

  // PRAGMA quick_check of the file: the empty text when it is sound, else its first problem.
  Result<std::string> QuickCheck();

  // Runs body inside one transaction on the shared connection; other callers wait until it
  // ends. The body's error (or a failed commit) rolls everything back and is returned.
  // Operations of this store may be called from inside the body.
  Status InTransaction(const std::function<Status()>& body);

  // Reads give every row or an error: a row that cannot be read (a NULL or a value of the wrong
  // kind in a column, an option list that is not one), or a database error part-way, fails the
  // whole read with a text naming the table, id and column; devices fail with their
  // parameters. Nothing is skipped or read as zero.
  //
  // Gateways. Get* of a missing row fails with ErrorKind::NotFound.
  Result<std::vector<Gateway>> ListGateways();
  Result<Gateway> GetGateway(int64_t id);
  Result<int64_t> CreateGateway(Gateway& g);  // applies defaults in place
  Status UpdateGateway(Gateway& g);           // applies defaults in place
  Status DeleteGateway(int64_t id);
  // Every gateway; devices and parameters follow by the cascade. Broker settings stay.
  Status DeleteAllGateways();

  // Devices, each read with its parameters.
  Result<std::vector<Device>> ListDevices(int64_t gatewayID);
  Result<std::vector<Device>> ListAllDevices();
  Result<Device> GetDevice(int64_t id);
  // The gateway of a device without reading its parameters (a command's way: a device may have
  // a hundred). ErrorKind::NotFound when there is no such device.
  Result<int64_t> DeviceGateway(int64_t deviceID);
  Result<bool> SlaveIDTaken(int64_t gatewayID, int32_t slaveID, int64_t excludeDeviceID);
  // Applies defaults, picks the next global sort when 0, inserts, then creates each parameter;
  // the first failing parameter ends the loop with its error (earlier rows stay).
  Result<int64_t> CreateDevice(Device& d);
  Status UpdateDevice(Device& d);  // every column but sort; parameters untouched
  Status ReorderDevices(const std::vector<int64_t>& ids);
  Status ReorderParams(int64_t deviceID, const std::vector<int64_t>& ids);
  Status DeleteDevice(int64_t id);
  Status RenameDevice(int64_t id, const std::string& name);
  // Ids of the devices made from the template, in id order.
  Result<std::vector<int64_t>> DeviceIDsOfTemplate(const std::string& templateID);

  // Parameters.
  Result<std::vector<Parameter>> ListParams(int64_t deviceID);
  Result<Parameter> GetParam(int64_t id);
  Result<int64_t> CreateParam(Parameter& p);  // fails on a missing device (foreign key)
  Status UpdateParam(Parameter& p);           // every column but id and device_id
  Status DeleteParam(int64_t id);
  Status RenameParam(int64_t id, const std::string& name);

  // Broker settings (row 1).
  Result<MQTTConfig> GetMQTTConfig();
  Status SaveMQTTConfig(MQTTConfig& c);  // port 0 -> 1883, empty client id -> default

  // Access control (core/store_access.cpp): the password's hash string ("" when no password
  // is set) and the API tokens, each stored by the hash of its text.
  Result<std::string> GetPasswordHash();
  Status SetPasswordHash(const std::string& hash);  // "" removes the password
  Result<int64_t> CreateToken(const std::string& name, const std::string& tokenHash, const std::string& createdAt);
  Result<std::vector<ApiToken>> ListTokens();
  // The id of the token with this hash; ErrorKind::NotFound when there is none.
  Result<int64_t> TokenByHash(const std::string& tokenHash);
  // ErrorKind::NotFound when there is no such token.
  Status DeleteToken(int64_t id);

 private:
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }
  explicit Store(std::unique_ptr<sqlite::Database> db);
  Status migrate();
  Result<std::vector<Device>> readDevices(const std::string& sql, int64_t arg, bool withArg);
  Status reorder(const std::string& sql, const std::vector<int64_t>& ids, int64_t deviceID);

  std::recursive_mutex mutex_;
  int txDepth_ = 0;  // guarded by mutex_
  std::unique_ptr<sqlite::Database> db_;
};

// Start-up's name for Store::Open.
inline Result<std::unique_ptr<Store>> OpenStore(const std::string& path) { return Store::Open(path); }

}  // namespace velmora::core
