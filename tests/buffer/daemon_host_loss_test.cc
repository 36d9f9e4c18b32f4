// The real daemon against a buffer host that vanishes (a socket filter
// drops every packet, as when the host loses power) for HOST_LOSS_SECONDS
// and comes back: pulling resumes within 60 s of the host's return. The
// loss outlasts every timer involved: the 30-s user timeout that fails the
// calls written to the dead connection, the 20-s connection attempts and
// the backoff delays between them (with 300 s, the backoff reaches its cap).
// Lost twice: its packets dropped (a host without power), and its address
// gone from the network (dials fail at once with no route).
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/buffer/vanishing_host.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

#ifndef HOST_LOSS_SECONDS
#define HOST_LOSS_SECONDS 40
#endif

namespace gateway {
namespace {

using ::gateway::testing::BinaryPath;
using ::gateway::testing::Eventually;
using ::gateway::testing::FreePort;
using ::gateway::testing::Mosquitto;
using ::gateway::testing::Subprocess;
using ::gateway::testing::TempDir;
using ::gateway::testing::VanishingHost;

TEST(DaemonHostLossTest, PullingResumesWithinAMinuteOfTheHostsReturn) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subprocess subscriber({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.tcp_port()),
                         "-t", "#", "-v", "-q", "1", "-i", "loss-test-subscriber"});
  ASSERT_TRUE(broker.WaitForLog("Received SUBSCRIBE from loss-test-subscriber", absl::Seconds(30)));
  auto published = [&] {
    size_t n = 0;
    for (absl::string_view line : absl::StrSplit(subscriber.Stdout(), '\n', absl::SkipEmpty())) {
      n += absl::StartsWith(line, "loss/data ");
    }
    return n;
  };

  const int sim_port = FreePort();
  Subprocess sim({BinaryPath("tools/buffer-sim/buffer-sim"), "--listen", absl::StrCat("127.0.0.1:", sim_port),
                  "--records", "2"});
  ASSERT_TRUE(sim.WaitForOutput("buffer-sim listening on", absl::Seconds(30), true)) << sim.Stderr();
  VanishingHost host(sim_port);
  ASSERT_NE(host.port(), 0);

  TempDir etc, log;
  testing::WriteFile(etc.File("mqttConfig.yaml"),
                     absl::StrCat("alarmtopic: tarvo/alarms\n", "broker_url: tcp://127.0.0.1:", broker.tcp_port(),
                                  "\n", "datatopic: loss/data\n", "debugmode: false\n", "gatewayuid: loss-test\n",
                                  "grpc_urls:\n", "    - \"127.0.0.1:", host.port(), "\"\n",
                                  "includemongoid: false\n", "includepath: true\n", "includetimestamp: true\n",
                                  "plant: Test\n", "pullrate: '@every 1s'\n"));
  Subprocess daemon({BinaryPath("tarvo-gateway-mqtt")}, {{"TARVO_GATEWAY_CONFIG_DIR", etc.path()},
                                                         {"TARVO_GATEWAY_LOG_DIR", log.path()},
                                                         {"SENTRY_DSN", ""}});
  ASSERT_TRUE(Eventually([&] { return published() > 0; }, absl::Seconds(30))) << daemon.Stderr();

  host.Vanish();
  const absl::Time vanished = absl::Now();
  // The calls written to the dead connection fail after the user timeout.
  EXPECT_TRUE(daemon.WaitForOutput("error reading from server: read: connection timed out", absl::Seconds(60)))
      << daemon.Stderr();
  absl::SleepFor(vanished + absl::Seconds(HOST_LOSS_SECONDS) - absl::Now());
  const size_t before = published();
  host.ComeBack();
  const absl::Time back = absl::Now();
  EXPECT_TRUE(Eventually([&] { return published() > before; }, absl::Seconds(60))) << daemon.Stderr();
  EXPECT_LT(absl::Now() - back, absl::Seconds(60));
  EXPECT_TRUE(daemon.Running());
}

// The same for a host gone from its network, which a dial finds at once
// ("no route"), so that the attempts fail fast and their backoff grows: in
// a network namespace of its own the service's address is taken off the
// interface and given back. Everything runs in that namespace.
TEST(DaemonHostLossTest, AHostGoneFromItsNetworkIsPulledFromWithinAMinuteOfItsReturn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo"), 0);
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subprocess subscriber({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.tcp_port()),
                         "-t", "#", "-v", "-q", "1", "-i", "route-test-subscriber"});
  ASSERT_TRUE(broker.WaitForLog("Received SUBSCRIBE from route-test-subscriber", absl::Seconds(30)));
  auto published = [&] {
    size_t n = 0;
    for (absl::string_view line : absl::StrSplit(subscriber.Stdout(), '\n', absl::SkipEmpty())) {
      n += absl::StartsWith(line, "route/data ");
    }
    return n;
  };
  const int sim_port = FreePort();
  Subprocess sim({BinaryPath("tools/buffer-sim/buffer-sim"), "--listen", absl::StrCat("0.0.0.0:", sim_port),
                  "--records", "2"});
  ASSERT_TRUE(sim.WaitForOutput("buffer-sim listening on", absl::Seconds(30), true)) << sim.Stderr();

  TempDir etc, log;
  testing::WriteFile(etc.File("mqttConfig.yaml"),
                     absl::StrCat("alarmtopic: tarvo/alarms\n", "broker_url: tcp://127.0.0.1:", broker.tcp_port(),
                                  "\n", "datatopic: route/data\n", "debugmode: false\n", "gatewayuid: route-test\n",
                                  "grpc_urls:\n", "    - \"10.77.0.1:", sim_port, "\"\n",
                                  "includemongoid: false\n", "includepath: true\n", "includetimestamp: true\n",
                                  "plant: Test\n", "pullrate: '@every 1s'\n"));
  Subprocess daemon({BinaryPath("tarvo-gateway-mqtt")}, {{"TARVO_GATEWAY_CONFIG_DIR", etc.path()},
                                                         {"TARVO_GATEWAY_LOG_DIR", log.path()},
                                                         {"SENTRY_DSN", ""}});
  ASSERT_TRUE(Eventually([&] { return published() > 0; }, absl::Seconds(30))) << daemon.Stderr();

  ASSERT_EQ(std::system("ip addr del 10.77.0.1/32 dev lo"), 0);
  const absl::Time gone = absl::Now();
  // Once the open connection has failed, every dial finds no route.
  EXPECT_TRUE(daemon.WaitForOutput("connect: network is unreachable", absl::Seconds(60))) << daemon.Stderr();
  absl::SleepFor(gone + absl::Seconds(HOST_LOSS_SECONDS) - absl::Now());
  const size_t before = published();
  ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
  const absl::Time back = absl::Now();
  EXPECT_TRUE(Eventually([&] { return published() > before; }, absl::Seconds(60))) << daemon.Stderr();
  EXPECT_LT(absl::Now() - back, absl::Seconds(60));
  EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace gateway
