// The real daemon against a buffer host that vanishes (a socket filter
// drops every packet, as when the host loses power) for HOST_LOSS_SECONDS
// and comes back: pulling resumes within 60 s of the host's return. The
// loss outlasts every timer involved: the 30-s user timeout that fails the
// calls written to the dead connection, the 20-s connection attempts and
// the backoff delays between them (with 300 s, the backoff reaches its cap).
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

}  // namespace
}  // namespace gateway
