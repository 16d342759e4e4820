/*
 * Tests the Host allow-list and the name sources that feed it. One table runs Host values through
 * Allows on a set built from mixed-case, trailing-dot, padded and empty names. Other tests cover
 * an empty set, the splitting of the -hosts option, and the names derived from a host name plus an
 * /etc/hosts text.
 */
#include "api/origin.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

TEST(AllowedHostsTest, HostValues) {
  // "Other.LAN." must match "other.lan" and " spaced " must match "spaced", so the constructor
  // folds case and drops the trailing dot and padding; the empty name is dropped rather than
  // matching an empty Host.
  const AllowedHosts hosts({"bridge.lan", "Other.LAN.", " spaced ", ""});
  // The refused rows show that only full dotted IPv4, only bracketed IPv6 (a zone written as %25
  // is accepted), and only an all-digit port that fits the port range pass.
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      // IP literals, with and without a port.
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"192.168.1.20:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[fe80::1%25eth0]:8080", true},
      {"[::ffff:127.0.0.1]:8080", true},
      // localhost and the given names: any letter case, a trailing dot, any port.
      {"localhost", true},
      {"LocalHost.:8080", true},
      {"bridge.lan:8080", true},
      {"BRIDGE.LAN.", true},
      {"other.lan", true},
      {"spaced", true},
      // Everything else, including names that only look like ours.
      {"evil.example", false},
      {"evil.example:8080", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"bridge.lan.evil.example", false},
      {"sub.bridge.lan", false},
      {"1.2.3", false},
      {"0x7f000001", false},
      {"::1", false},
      {"[::1", false},
      {"[not-an-address]", false},
      {"bridge.lan:http", false},
      {"bridge.lan:123456", false},
      {"bridge.lan:80:80", false},
      {"bridge.lan extra", false},
      {"", false},
      {"   ", false},
      {".", false},
  };
  // The quotes in the failure message show leading and trailing spaces in the Host value.
  for (const Case& c : cases) EXPECT_EQ(hosts.Allows(c.host), c.allowed) << '"' << c.host << '"';
}

TEST(AllowedHostsTest, WithoutNamesOnlyAddressesAndLocalhostPass) {
  const AllowedHosts none;
  EXPECT_TRUE(none.Allows("10.0.0.1:8080"));
  EXPECT_TRUE(none.Allows("localhost:8080"));
  // An ordinary name passes only once it is in the list.
  EXPECT_FALSE(none.Allows("bridge.lan:8080"));
}

TEST(AllowedHostsTest, HostListOption) {
  // Items are trimmed, case-folded and stripped of a trailing dot, and empty items vanish.
  EXPECT_EQ(SplitHostList("a.lan, B.lan.,,c "), (std::vector<std::string>{"a.lan", "b.lan", "c"}));
  EXPECT_TRUE(SplitHostList("").empty());
  EXPECT_TRUE(SplitHostList(" , ").empty());
}

TEST(AllowedHostsTest, MachineNamesFromHostNameAndHostsFile) {
  const std::string hostsFile =
      "127.0.0.1\tlocalhost\n"
      "127.0.1.1\tboard.plant.example\tboard   # the installer's line\n"
      "10.0.0.5 nas.plant.example nas\n"
      "# 10.0.0.6 board-old\n"
      "::1 localhost ip6-localhost\n";
  // Only the line that carries "board" contributes. "board" is not repeated, and the comment, nas
  // and localhost lines add nothing.
  EXPECT_EQ(MachineHostNames("Board", hostsFile),
            (std::vector<std::string>{"board", "board.local", "board.plant.example"}));
  EXPECT_EQ(MachineHostNames("board.plant.example", ""),
            (std::vector<std::string>{"board.plant.example", "board", "board.local"}));
  // Without a host name nothing is derived, even from a hosts file.
  EXPECT_TRUE(MachineHostNames("", hostsFile).empty());
}

}  // namespace
}  // namespace velmora::api
