// The real daemon against a broker that stalls with its connections open
// (mosquitto stopped with SIGSTOP) while large batches are pulled every
// second: pulling pauses instead of piling up what cannot go out, the
// process stays small, and every batch fetched from the buffer service
// reaches the subscriber once the broker goes on.
#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

namespace gateway {
namespace {

using ::gateway::testing::BinaryPath;
using ::gateway::testing::Eventually;
using ::gateway::testing::FreePort;
using ::gateway::testing::Mosquitto;
using ::gateway::testing::Subprocess;
using ::gateway::testing::TempDir;
using ::testing::HasSubstr;

constexpr absl::Duration kTimeout = absl::Seconds(60);

TEST(StalledBrokerTest, PullingPausesAndEveryFetchedBatchArrivesAfterTheStall) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TempDir dir;

  // About 1 MiB of records per reply.
  std::string records;
  const std::string value(1000, 'v');
  for (int i = 0; i < 1000; ++i) {
    absl::StrAppend(&records, "- path: /Line1/P", i, "\n  value: ", value, "\n  timestamp: ", 1700000000000 + i,
                    "\n");
  }
  testing::WriteFile(dir.File("batch.yaml"), records);

  // A persistent QoS 1 subscription: the broker keeps what it takes for it.
  Subprocess subscriber({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.tcp_port()), "-t",
                         "stall/data", "-q", "1", "-c", "-i", "stall-test-subscriber", "-F", "%t %l"});
  ASSERT_TRUE(broker.WaitForLog("Received SUBSCRIBE from stall-test-subscriber", kTimeout)) << broker.Log();

  const std::string listen = absl::StrCat("127.0.0.1:", FreePort());
  Subprocess sim({BinaryPath("tools/buffer-sim/buffer-sim"), "--listen", listen, "--payload", dir.File("batch.yaml")});
  ASSERT_TRUE(sim.WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true)) << sim.Stderr();

  TempDir etc;
  TempDir log;
  testing::WriteFile(etc.File("mqttConfig.yaml"),
                     absl::StrCat("alarmtopic: tarvo/alarms\n", "broker_url: tcp://127.0.0.1:", broker.tcp_port(), "\n",
                                  "datatopic: stall/data\n", "debugmode: false\n", "gatewayuid: stall-test\n",
                                  "grpc_urls:\n", "    - \"", listen, "\"\n", "includemongoid: false\n",
                                  "includepath: true\n", "includetimestamp: true\n", "plant: Test\n",
                                  "pullrate: '@every 1s'\n", "qos: 1\n"));
  Subprocess daemon({BinaryPath("tarvo-gateway-mqtt")}, {{"TARVO_GATEWAY_CONFIG_DIR", etc.path()},
                                                         {"TARVO_GATEWAY_LOG_DIR", log.path()},
                                                         {"SENTRY_DSN", ""}});
  ASSERT_TRUE(daemon.WaitForOutput("Published 1000 data messages", kTimeout)) << daemon.Stderr();

  ASSERT_TRUE(broker.Freeze());
  // Pulling stops once ten publications wait for their acknowledgement.
  ASSERT_TRUE(daemon.WaitForOutput("Pulling paused: ", kTimeout)) << daemon.Stderr();
  const int calls_at_pause = testing::Occurrences(sim.Stdout(), "GetDataDb");
  // Longer than the keep-alive (a ping after 60 s, the loss 10 s later), so
  // that the session is lost and reconnects to a broker that still does
  // not answer, with what it holds waiting for it.
  absl::SleepFor(absl::Seconds(85));
  EXPECT_LE(testing::Occurrences(sim.Stdout(), "GetDataDb"), calls_at_pause + 1) << "pulled while the broker stalled";
  const pid_t pid = daemon.pid();
  const int64_t peak_kb = testing::ProcStatusKb(pid, "VmHWM");
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 64 * 1024) << "peak RSS while the broker stalled";

  ASSERT_TRUE(broker.Thaw());
  ASSERT_TRUE(daemon.WaitForOutput("Pulling resumed: ", absl::Minutes(2))) << daemon.Stderr();
  absl::SleepFor(absl::Seconds(3));
  // No more fetching: every call answered so far must come through.
  sim.Signal(SIGSTOP);
  const int calls = testing::Occurrences(sim.Stdout(), "GetDataDb");
  EXPECT_TRUE(Eventually([&] { return testing::Occurrences(subscriber.Stdout(), "stall/data ") >= calls; }, absl::Minutes(2)))
      << calls << " batches fetched, " << testing::Occurrences(subscriber.Stdout(), "stall/data ") << " arrived\n"
      << daemon.Stderr();
  // The sessions were lost in the stall and came back: more connects than
  // the two of the start.
  EXPECT_GT(testing::Occurrences(broker.Log(), "as tarvo-gateway-mqtt-"), 2) << broker.Log();
  // Publications waiting through the stall outlast the publisher's five
  // seconds ("Timeout while publishing"); none is refused or dropped.
  EXPECT_THAT(daemon.Stderr(), ::testing::Not(HasSubstr("Error publishing data to MQTT")));
  const int64_t peak_after_kb = testing::ProcStatusKb(pid, "VmHWM");
  EXPECT_LT(peak_after_kb, 64 * 1024) << "peak RSS after the stall";
  sim.Signal(SIGCONT);
}

}  // namespace
}  // namespace gateway
