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
#include <functional>
#include <map>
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

// A broker with a subscriber to everything, the buffer simulator, and the
// daemon pulling from it every second; built up step by step by each test.
class DaemonHostLossTest : public ::testing::Test {
 protected:
  void StartBroker() {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    subscriber_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                 std::to_string(broker_.tcp_port()), "-t", "#", "-v", "-q", "1", "-i",
                                 "loss-test-subscriber"});
    ASSERT_TRUE(broker_.WaitForLog("Received SUBSCRIBE from loss-test-subscriber", absl::Seconds(30)));
  }
  void StartSim(const std::string& listen) {
    sim_ = std::make_unique<Subprocess>(
        std::vector<std::string>{BinaryPath("tools/buffer-sim/buffer-sim"), "--listen", listen, "--records", "2"});
    ASSERT_TRUE(sim_->WaitForOutput("buffer-sim listening on", absl::Seconds(30), true)) << sim_->Stderr();
  }
  // Pulls from `grpc_url`, until its first publication.
  void StartDaemon(const std::string& grpc_url) {
    testing::WriteFile(etc_.File("mqttConfig.yaml"),
                       absl::StrCat("alarmtopic: tarvo/alarms\n", "broker_url: tcp://127.0.0.1:", broker_.tcp_port(),
                                    "\n", "datatopic: loss/data\n", "debugmode: false\n", "gatewayuid: loss-test\n",
                                    "grpc_urls:\n", "    - \"", grpc_url, "\"\n", "includemongoid: false\n",
                                    "includepath: true\n", "includetimestamp: true\n", "plant: Test\n",
                                    "pullrate: '@every 1s'\n"));
    daemon_ = std::make_unique<Subprocess>(std::vector<std::string>{BinaryPath("tarvo-gateway-mqtt")},
                                           std::map<std::string, std::string>{
                                               {"TARVO_GATEWAY_CONFIG_DIR", etc_.path()},
                                               {"TARVO_GATEWAY_LOG_DIR", log_.path()},
                                               {"SENTRY_DSN", ""}});
    ASSERT_TRUE(Eventually([&] { return Published() > 0; }, absl::Seconds(30))) << daemon_->Stderr();
  }
  size_t Published() const {
    size_t n = 0;
    for (absl::string_view line : absl::StrSplit(subscriber_->Stdout(), '\n', absl::SkipEmpty())) {
      n += absl::StartsWith(line, "loss/data ");
    }
    return n;
  }
  // Waits out the loss that began at `lost`, ends it with `come_back`, and
  // expects a publication within 60 s.
  void ExpectPullingWithinAMinuteOfTheReturn(absl::Time lost, const std::function<void()>& come_back) {
    absl::SleepFor(lost + absl::Seconds(HOST_LOSS_SECONDS) - absl::Now());
    const size_t before = Published();
    come_back();
    const absl::Time back = absl::Now();
    EXPECT_TRUE(Eventually([&] { return Published() > before; }, absl::Seconds(60))) << daemon_->Stderr();
    EXPECT_LT(absl::Now() - back, absl::Seconds(60));
    EXPECT_TRUE(daemon_->Running());
  }

  Mosquitto broker_;
  std::unique_ptr<Subprocess> subscriber_;
  std::unique_ptr<Subprocess> sim_;
  TempDir etc_, log_;
  std::unique_ptr<Subprocess> daemon_;
};

TEST_F(DaemonHostLossTest, PullingResumesWithinAMinuteOfTheHostsReturn) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  const int sim_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartSim(absl::StrCat("127.0.0.1:", sim_port)));
  VanishingHost host(sim_port);
  ASSERT_NE(host.port(), 0);
  ASSERT_NO_FATAL_FAILURE(StartDaemon(absl::StrCat("127.0.0.1:", host.port())));

  host.Vanish();
  const absl::Time vanished = absl::Now();
  // The calls written to the dead connection fail after the user timeout.
  EXPECT_TRUE(daemon_->WaitForOutput("error reading from server: read: connection timed out", absl::Seconds(60)))
      << daemon_->Stderr();
  ExpectPullingWithinAMinuteOfTheReturn(vanished, [&] { host.ComeBack(); });
}

// The same for a host gone from its network, which a dial finds at once
// ("no route"), so that the attempts fail fast and their backoff grows: in
// a network namespace of its own the service's address is taken off the
// interface and given back. Everything runs in that namespace.
TEST_F(DaemonHostLossTest, AHostGoneFromItsNetworkIsPulledFromWithinAMinuteOfItsReturn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  // Before any process or thread starts, so that all of them are in it.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo"), 0);
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  const int sim_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartSim(absl::StrCat("0.0.0.0:", sim_port)));
  ASSERT_NO_FATAL_FAILURE(StartDaemon(absl::StrCat("10.77.0.1:", sim_port)));

  ASSERT_EQ(std::system("ip addr del 10.77.0.1/32 dev lo"), 0);
  const absl::Time gone = absl::Now();
  // Once the open connection has failed, every dial finds no route.
  EXPECT_TRUE(daemon_->WaitForOutput("connect: network is unreachable", absl::Seconds(60))) << daemon_->Stderr();
  ExpectPullingWithinAMinuteOfTheReturn(gone, [] { ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0); });
}

}  // namespace
}  // namespace gateway
