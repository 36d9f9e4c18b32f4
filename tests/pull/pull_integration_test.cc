// The pull cycle end to end: pull_driver (PullData alone) against the
// buffer simulator and a mosquitto broker on loopback, with a mosquitto_sub
// subscriber reading what is published.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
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
using ::testing::Each;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Bound for waits on something that should happen. Checks that nothing happens use short spans of
// their own, since they have to sit out the whole span.
constexpr absl::Duration kTimeout = absl::Seconds(20);

// The three records cover the ways a point gets its name: a quoted string node id becomes a path
// ("Line1"."Temp" gives /Line1/Temp), a path stays as given, and a numeric node id stands
// unchanged. The second has no category, which the template test relies on.
constexpr char kPayload[] =
    "- nodeid: ns=3;s=\"Line1\".\"Temp\"\n"
    "  value: 21.5\n"
    "  timestamp: 1700000000000\n"
    "  category: temp\n"
    "- path: /Line1/Count\n"
    "  value: 42\n"
    "  timestamp: 1700000000001\n"
    "- nodeid: ns=2;i=85\n"
    "  value: running\n"
    "  timestamp: 1700000000002\n"
    "  category: temp\n";

// The expected points are compared as text, so key order and number format matter as much as the
// values. The value appears twice in "fields": under the last part of the datapoint path and under
// "value".
constexpr char kTempPoint[] =
    R"({"measurement":"data","tags":{"Anlage":"P1","datapoint":"/Line1/Temp"},)"
    R"("fields":{"Temp":21.5,"value":21.5},"timestamp":1700000000000})";
constexpr char kCountPoint[] =
    R"({"measurement":"data","tags":{"Anlage":"P1","datapoint":"/Line1/Count"},)"
    R"("fields":{"Count":42,"value":42},"timestamp":1700000000001})";
// Without a path to split, the whole node id serves as both datapoint and field name.
constexpr char kStatePoint[] =
    R"({"measurement":"data","tags":{"Anlage":"P1","datapoint":"ns=2;i=85"},)"
    R"("fields":{"ns=2;i=85":"running","value":"running"},"timestamp":1700000000002})";

// The search moves on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Brings up the broker and a subscriber to every topic before each test. The simulator and the
// driver are left to the test, because some need the buffer absent at first, or slow.
class PullIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    // Chosen once per test, so that a simulator started late listens on the very port the driver
    // has been dialling.
    buffer_port_ = FreePort();
    testing::WriteFile(dir_.File("payload.yaml"), kPayload);
    subscriber_ = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.tcp_port()),
        "-t", "#", "-v", "-q", "1", "-i", "pull-test-subscriber"});
    // The driver must not start before the broker holds this subscription, or the first batches
    // could go out with nobody listening.
    ASSERT_TRUE(broker_.WaitForLog("Received SUBSCRIBE from pull-test-subscriber", kTimeout))
        << broker_.Log();
  }

  std::unique_ptr<Subprocess> StartBuffer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {BinaryPath("tools/buffer-sim/buffer-sim"), "--listen",
                                     "127.0.0.1:" + std::to_string(buffer_port_), "--payload",
                                     dir_.File("payload.yaml")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<Subprocess>(argv);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function with a
    // result does not allow.
    EXPECT_TRUE(sim->WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true))
        << sim->Stderr();
    return sim;
  }

  // Returns without waiting for the driver to be ready, so callers wait for its output or for
  // messages. An empty topic_template still passes "--template=", which pull_driver reads as an
  // empty string.
  std::unique_ptr<Subprocess> StartDriver(const std::string& data_topic, const std::string& pull_rate,
                                          const std::string& topic_template = "") {
    return std::make_unique<Subprocess>(std::vector<std::string>{
        BinaryPath("tests/pull/pull_driver"),
        "--broker_url=tcp://127.0.0.1:" + std::to_string(broker_.tcp_port()),
        "--buffer=127.0.0.1:" + std::to_string(buffer_port_), "--data_topic=" + data_topic,
        "--template=" + topic_template, "--plant=P1", "--pull_rate=" + pull_rate, "--debug"});
  }

  // Messages received so far, as (topic, payload) in arrival order.
  std::vector<std::pair<std::string, std::string>> Messages() {
    std::vector<std::pair<std::string, std::string>> out;
    for (absl::string_view line : absl::StrSplit(subscriber_->Stdout(), '\n', absl::SkipEmpty())) {
      // mosquitto_sub -v prints the topic, a space and the payload. Only the first space splits,
      // so spaces within the payload survive; a topic with a space in it would be cut short.
      std::pair<std::string, std::string> m = absl::StrSplit(line, absl::MaxSplits(' ', 1));
      out.push_back(m);
    }
    return out;
  }

  TempDir dir_;
  Mosquitto broker_;
  int buffer_port_ = 0;
  std::unique_ptr<Subprocess> subscriber_;
};

TEST_F(PullIntegrationTest, BatchesArriveOnDataTopicEverySecond) {
  auto sim = StartBuffer();
  auto driver = StartDriver("plant/data", "@every 1s");
  ASSERT_TRUE(Eventually([&] { return Messages().size() >= 2; }, kTimeout))
      << driver->Stderr() << sim->Stdout();
  const std::string want = std::string("[") + kTempPoint + "," + kCountPoint + "," + kStatePoint + "]";
  // Reads the messages afresh, so batches that arrived after the wait ended are checked as well.
  for (const auto& [topic, payload] : Messages()) {
    EXPECT_EQ(topic, "plant/data");
    EXPECT_EQ(payload, want);
  }
  // The trailing space ends the number, so amount=5000 would not pass.
  EXPECT_THAT(sim->Stdout(), HasSubstr("GetDataDb amount=500 "));
  const std::string log = driver->Stderr();
  // The schedule is logged once at set-up, while "Pull data" comes with each run.
  EXPECT_EQ(Count(log, "Start pulling data: @every 1s"), 1) << log;
  EXPECT_GE(Count(log, "msg=\"Pull data\""), 2) << log;
}

TEST_F(PullIntegrationTest, TemplatePublishesOneMessagePerCategory) {
  auto sim = StartBuffer();
  auto driver = StartDriver("plant/data", "@every 1s", "plants/{plant}/{category}");
  ASSERT_TRUE(Eventually(
      [&] {
        std::map<std::string, int> topics;
        for (const auto& [topic, payload] : Messages()) ++topics[topic];
        // operator[] adds a missing topic with count 0, which is harmless as the map is rebuilt on
        // each poll.
        return topics["plants/P1/temp"] >= 1 && topics["plants/P1/default"] >= 1;
      },
      kTimeout))
      << driver->Stderr();
  for (const auto& [topic, payload] : Messages()) {
    if (topic == "plants/P1/temp") {
      // The first and third records share category temp and keep their payload order; the second,
      // having none, goes to "default".
      EXPECT_EQ(payload, std::string("[") + kTempPoint + "," + kStatePoint + "]");
    } else {
      EXPECT_EQ(topic, "plants/P1/default");
      EXPECT_EQ(payload, std::string("[") + kCountPoint + "]");
    }
  }
  EXPECT_THAT(driver->Stderr(), HasSubstr("Sending 2 items to topic: plants/P1/temp"));
}

// Threads of process `pid` right now (0 once it is gone).
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, and stoi skips the whitespace before the number.
    if (absl::StartsWith(line, "Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

TEST_F(PullIntegrationTest, ManyGroupsOfOneReplyTakeFewThreadsAndFewLines) {
  // 2000 categories that cannot name a topic (a TAB), then a good one.
  std::string payload;
  for (int i = 0; i < 2000; ++i) {
    // The doubled backslash puts \t into the YAML text, and the double-quoted scalar turns it into
    // a real TAB. The number makes each category distinct, hence 2000 groups in one reply.
    payload += "- path: /bad/" + std::to_string(i) + "\n  value: 1\n  category: \"bad\\tcat" +
               std::to_string(i) + "\"\n";
  }
  payload += "- path: /good\n  value: 2\n  category: temp\n";
  testing::WriteFile(dir_.File("payload.yaml"), payload);
  auto sim = StartBuffer();
  auto driver = StartDriver("plant/data", "@every 2s", "plants/{category}");
  int most_threads = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        // Sampled once per poll, so this is the highest count seen and a brief peak between polls
        // can be missed.
        most_threads = std::max(most_threads, ThreadsOf(driver->pid()));
        return Count(driver->Stderr(), " more lines like ") >= 1;
      },
      kTimeout))
      << driver->Stderr().substr(0, 4000);
  const std::string log = driver->Stderr();
  // Cut at the first summary line, so that errors of later runs do not add to the count.
  const std::string first_run = log.substr(0, log.find(" more lines like "));
  // 100 lines written and 1900 summed up account for all 2000 bad groups.
  EXPECT_EQ(Count(first_run, "Error publishing data to MQTT: invalid topic name"), 100);
  EXPECT_THAT(log, HasSubstr("msg=\"1900 more lines like \\\"Error publishing data to MQTT: ...\\\" were not logged\""));
  // Far below 2000, so a thread for each group would show.
  EXPECT_LT(most_threads, 60);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& [topic, body] : Messages()) {
          if (topic == "plants/temp") return true;
        }
        return false;
      },
      kTimeout));
}

TEST_F(PullIntegrationTest, EmptyDataTopicNeverCallsTheBuffer) {
  auto sim = StartBuffer();
  auto driver = StartDriver("", "@every 1s");
  // Set-up still opens its connections.
  ASSERT_TRUE(driver->WaitForOutput("MQTT connected to", kTimeout)) << driver->Stderr();
  // Needs no wait because set-up logs the buffer connection before the MQTT one.
  EXPECT_THAT(driver->Stderr(), HasSubstr("Buffer connected: "));
  // Three would-be activations pass without a call.
  EXPECT_FALSE(sim->WaitForOutput("GetDataDb", absl::Seconds(3), /*from_stdout=*/true));
  EXPECT_THAT(driver->Stderr(), ::testing::Not(HasSubstr("Start pulling data")));
  EXPECT_TRUE(driver->Running());
  // The unused session stays open.
  EXPECT_THAT(broker_.Log(), ::testing::Not(HasSubstr("Received DISCONNECT")));
}

TEST_F(PullIntegrationTest, MalformedPullRateLogsTheLineAndNeverRuns) {
  auto sim = StartBuffer();
  auto driver = StartDriver("plant/data", "5 * * * *");
  ASSERT_TRUE(driver->WaitForOutput("Start pulling data: 5 * * * *", kTimeout)) << driver->Stderr();
  EXPECT_FALSE(sim->WaitForOutput("GetDataDb", absl::Seconds(3), /*from_stdout=*/true));
  // The info line is the last word: no error about the expression.
  const std::string log = driver->Stderr();
  const std::string tail = log.substr(log.find("Start pulling data: "));
  // The tail starts at the info line, so a single newline means nothing was logged after it.
  EXPECT_EQ(Count(tail, "\n"), 1) << log;
  EXPECT_TRUE(driver->Running());
  EXPECT_THAT(broker_.Log(), ::testing::Not(HasSubstr("Received DISCONNECT")));
}

TEST_F(PullIntegrationTest, BufferDownLogsOneErrorPerRunAndRecovers) {
  auto driver = StartDriver("plant/data", "@every 1s");
  // Every run logs "Pull data" then fails once.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string log = driver->Stderr();
        const int errors = Count(log, "Error getting data: ");
        // Both counts come from one copy of the log. A copy taken between a run's "Pull data" and
        // its error is uneven, and the next poll tries again.
        return errors >= 3 && errors == Count(log, "msg=\"Pull data\"");
      },
      kTimeout))
      << driver->Stderr();
  std::vector<std::string> errors;
  for (absl::string_view line : absl::StrSplit(driver->Stderr(), '\n')) {
    if (absl::StrContains(line, "Error getting data: ")) errors.emplace_back(line);
  }
  EXPECT_THAT(errors, Each(AllOf(HasSubstr("level=error"),
                                 HasSubstr("Error getting data: rpc error: code = Unavailable desc = "))));
  EXPECT_THAT(Messages(), ::testing::IsEmpty());

  auto sim = StartBuffer();
  // Longer than kTimeout because a gRPC channel that keeps failing waits out a growing backoff
  // before it dials again.
  ASSERT_TRUE(Eventually([&] { return !Messages().empty(); }, absl::Seconds(60)))
      << driver->Stderr();
  EXPECT_EQ(Messages()[0].first, "plant/data");
}

TEST_F(PullIntegrationTest, AtMostEightRunsWaitOnABufferThatNeverAnswers) {
  // Ten minutes, so no call is answered while the test runs.
  auto sim = StartBuffer({"--delay-ms", "600000"});
  auto driver = StartDriver("plant/data", "@every 1s");
  ASSERT_TRUE(driver->WaitForOutput(
      "Skipping pull: 8 earlier pulls are still waiting for the buffer service", kTimeout))
      << driver->Stderr();
  EXPECT_THAT(driver->Stderr(), HasSubstr("level=warning"));
  // Skipped activations never reached the service: eight calls in all.
  EXPECT_EQ(Count(sim->Stdout(), "GetDataDb amount=500"), 8) << sim->Stdout();
  EXPECT_EQ(Count(driver->Stderr(), "msg=\"Pull data\""), 8);
  // The warning is not repeated; a probe goes through now and then, one at
  // a time.
  ASSERT_TRUE(sim->WaitForOutput("GetDataDb", absl::Seconds(10), /*from_stdout=*/true));
  absl::SleepFor(absl::Seconds(6));
  // Eight held calls plus one probe. The probe gets no answer either, so no second one follows
  // during the sleep.
  EXPECT_EQ(Count(sim->Stdout(), "GetDataDb amount=500"), 9) << sim->Stdout();
  EXPECT_EQ(Count(driver->Stderr(), "Skipping pull: "), 1) << driver->Stderr();
}

TEST_F(PullIntegrationTest, NothingIsFetchedWhileTheBrokerIsDown) {
  auto sim = StartBuffer();
  auto driver = StartDriver("plant/data", "@every 1s");
  ASSERT_TRUE(Eventually([&] { return !Messages().empty(); }, kTimeout)) << driver->Stderr();

  broker_.Stop();
  ASSERT_TRUE(driver->WaitForOutput("Pulling paused: MQTT broker not connected", kTimeout)) << driver->Stderr();
  // A run that saw the session up just before the loss may still be
  // fetching; after that the buffer service hears nothing.
  absl::SleepFor(absl::Seconds(1));
  const int fetched = Count(sim->Stdout(), "GetDataDb amount=500");
  absl::SleepFor(absl::Seconds(3));
  // About three activations fall due in this span, and none may add a call.
  EXPECT_EQ(Count(sim->Stdout(), "GetDataDb amount=500"), fetched);

  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_TRUE(driver->WaitForOutput("Pulling resumed: MQTT broker connected", kTimeout)) << driver->Stderr();
  // Every batch that was fetched has an outcome, and pulling goes on (a
  // publication caught by the loss may have timed out while it was held).
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string log = driver->Stderr();
        const int fetched_now = Count(sim->Stdout(), "GetDataDb amount=500");
        // Each fetch must end as either published or timed out. A batch still under way makes the
        // sides differ until a later poll; the second condition asks for at least two fetches
        // since the outage.
        return Count(log, "Published 3 data messages") + Count(log, "Timeout while publishing") == fetched_now &&
               fetched_now > fetched + 1;
      },
      kTimeout))
      << driver->Stderr() << sim->Stdout();
  const std::string log = driver->Stderr();
  EXPECT_EQ(Count(log, "Pulling paused"), 1) << log;
  EXPECT_EQ(Count(log, "Error getting data"), 0) << log;
}

}  // namespace
}  // namespace gateway
