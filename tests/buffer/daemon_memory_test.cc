// The real daemon against a slow buffer service that answers every call
// with a reply just under the 4 MiB limit, pulled every second: many such
// replies are in flight at once, and the process stays far below the
// unit's memory limit because replies are decoded a bounded number of
// bytes at a time and the broker session holds a bounded number of bytes.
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
using ::gateway::testing::FreePort;
using ::gateway::testing::Mosquitto;
using ::gateway::testing::Subprocess;
using ::gateway::testing::TempDir;

constexpr absl::Duration kTimeout = absl::Seconds(60);

TEST(DaemonMemoryTest, ConcurrentLargeRepliesStayWithinBounds) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TempDir dir;
  // About 4.1 MB of YAML records, each with several categories so that a
  // template splits it into groups.
  std::string records;
  const std::string value(360, 'v');
  for (int i = 0; records.size() < 4'100'000; ++i) {
    absl::StrAppend(&records, "- path: /Line", i % 40, "/P", i, "\n  value: ", value, "\n  timestamp: ",
                    1700000000000 + i, "\n  category: c", i % 40, "\n");
  }
  testing::WriteFile(dir.File("big.yaml"), records);

  const std::string listen = absl::StrCat("127.0.0.1:", FreePort());
  // Each answer takes 9 s: with a pull every second, nine replies are on
  // their way at any time, and they arrive one a second.
  Subprocess sim({BinaryPath("tools/buffer-sim/buffer-sim"), "--listen", listen, "--payload", dir.File("big.yaml"),
                  "--delay-ms", "9000"});
  ASSERT_TRUE(sim.WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true)) << sim.Stderr();

  TempDir etc;
  TempDir log;
  testing::WriteFile(etc.File("mqttConfig.yaml"),
                     absl::StrCat("alarmtopic: tarvo/alarms\n", "broker_url: tcp://127.0.0.1:", broker.tcp_port(), "\n",
                                  "data_topic_template: mem/{category}\n", "datatopic: mem/data\n",
                                  "debugmode: false\n", "gatewayuid: memory-test\n", "grpc_urls:\n", "    - \"", listen,
                                  "\"\n", "includemongoid: false\n", "includepath: true\n", "includetimestamp: true\n",
                                  "plant: Test\n", "pullrate: '@every 1s'\n", "qos: 1\n"));
  Subprocess daemon({BinaryPath("tarvo-gateway-mqtt")}, {{"TARVO_GATEWAY_CONFIG_DIR", etc.path()},
                                                         {"TARVO_GATEWAY_LOG_DIR", log.path()},
                                                         {"SENTRY_DSN", ""}});
  ASSERT_TRUE(daemon.WaitForOutput("Start pulling data: ", kTimeout)) << daemon.Stderr();
  // Ten replies decoded and published, with more waiting all along.
  ASSERT_TRUE(testing::Eventually([&] { return testing::Occurrences(daemon.Stderr(), "messages to topic 'mem/c0'") >= 10; },
                                  absl::Seconds(90)))
      << daemon.Stderr();
  const int64_t peak_kb = testing::ProcStatusKb(daemon.pid(), "VmHWM");
  EXPECT_GT(peak_kb, 0);
  RecordProperty("peak_rss_kb", static_cast<int>(peak_kb));
  EXPECT_LT(peak_kb, 128 * 1024) << "peak RSS with nine large replies in flight";
  EXPECT_EQ(testing::Occurrences(daemon.Stderr(), "level=fatal"), 0) << daemon.Stderr();
}

}  // namespace
}  // namespace gateway
