#include "tests/support/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::testing {

Broker::Broker(BrokerOptions options) : options_(std::move(options)), port_(FreePort()) {}

Broker::~Broker() { Stop(); }

bool Broker::Start() {
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (options_.passwordFile.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    conf += "allow_anonymous false\npassword_file " + options_.passwordFile + "\n";
  }
  if (!options_.certFile.empty()) {
    conf += "certfile " + options_.certFile + "\nkeyfile " + options_.keyFile + "\n";
  }
  if (options_.logMessages) conf += "log_type all\n";
  conf += "persistence false\n";
  // Started as root, mosquitto would switch to its own user, which cannot read the password
  // file or the certificates in a test's private temporary folder.
  if (geteuid() == 0) conf += "user root\n";
  WriteFile(dir_.file("mosquitto.conf"), conf);
  process_ = Process({"mosquitto", "-c", dir_.file("mosquitto.conf")}, dir_.file("mosquitto.log"));
  // A broker that refuses its configuration exits at once; no need to wait the full limit.
  WaitFor([&] { return PortOpen(port_) || !process_.running(); }, std::chrono::seconds(10));
  return process_.running() && PortOpen(port_);
}

void Broker::Stop() {
  process_.Stop(SIGTERM, std::chrono::seconds(5));
  WaitFor([&] { return !PortOpen(port_); }, std::chrono::seconds(5));
}

bool MakePasswordFile(const std::string& path, const std::string& user, const std::string& password) {
  WriteFile(path, "");
  std::string cmd = "mosquitto_passwd -b '" + path + "' '" + user + "' '" + password + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace velmora::testing
