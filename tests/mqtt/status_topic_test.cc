// The gateway's retained online/offline status, through the real daemon
// against mosquitto: online after the pull cycle's session connects, the
// broker's will (offline) at every end of the process, the start-up
// session and a configuration without status_topic connecting without a
// will, and an invalid status topic ending the start.
#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr absl::Duration kTimeout = absl::Seconds(20);
// Written in the subscriber's "%r %t %p" format: the retain flag, the topic, then the payload,
// which is the 40 bytes the broker log reports for the will.
constexpr char kOffline[] = R"(1 gw/status {"gateway":"status-test","online":false})";

// SkipEmpty drops the empty piece after the final newline, so size() counts complete messages and
// back() is the last line with text.
std::vector<std::string> Lines(const std::string& text) { return absl::StrSplit(text, '\n', absl::SkipEmpty()); }

// The client identifiers of the daemon's sessions, in the order they came up.
std::vector<std::string> ClientIds(const std::string& log) {
  // Group 1 is the identifier alone, without the "with client ID: " prefix, so it can be searched
  // for as is in the broker's log.
  static const std::regex re("with client ID: (tarvo-gateway-mqtt-[a-z0-9]{8})");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

// What mosquitto's verbose log says of the will of client `id`: the line
// after its "New client connected" line, with the next one when it names
// the will's topic.
std::string WillOf(const std::string& broker_log, const std::string& id) {
  const std::vector<std::string> lines = Lines(broker_log);
  // The bound i + 1 keeps the following line readable, and written as a sum it also holds for an
  // empty log, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // The identifier is matched between " as " and " (", so one that is merely the beginning of
    // another does not count.
    if (lines[i].find("New client connected from") == std::string::npos ||
        lines[i].find(" as " + id + " (") == std::string::npos) {
      continue;
    }
    // "<time>: Will message specified (40 bytes) (r1, q1)." / "<time>: \tgw/status"
    std::string will = lines[i + 1].substr(lines[i + 1].find(": ") + 2);
    // A tab right after the timestamp marks the topic line. From "1700: \tgw/status" the offset of
    // 3 skips colon, space and tab and leaves "gw/status"; a session without a will has no such
    // line and returns the first sentence only.
    if (i + 2 < lines.size() && lines[i + 2].find(": \t") != std::string::npos) {
      absl::StrAppend(&will, " ", lines[i + 2].substr(lines[i + 2].find(": \t") + 3));
    }
    return will;
  }
  // Differs from both texts the tests expect, so a missing connect fails the comparison and names
  // the client.
  return "(no connect of " + id + ")";
}

// Runs the broker, a simulated buffer service and one long-lived status subscriber around daemons
// that each test starts itself. SetUp returns only once the subscription shows in the broker's
// log, so no status can be published ahead of it. A test calls WriteConfig before StartDaemon,
// because the daemon reads its settings from etc_, and then follows the subscriber's output
// through Statuses.
class StatusTopicExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    buffer_addr_ = absl::StrCat("127.0.0.1:", FreePort());
    sim_ = std::make_unique<Subprocess>(std::vector<std::string>{BinaryPath("tools/buffer-sim/buffer-sim"), "--listen",
                                                                 buffer_addr_, "--records", "3"});
    ASSERT_TRUE(sim_->WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true)) << sim_->Stderr();
    // MQTT 5 with retain-as-published: the retain flag as the publisher set it.
    subscriber_ = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.tcp_port()), "-V", "5",
        "--retain-as-published", "-q", "1", "-t", "gw/status", "-i", "status-watcher", "-F", "%r %t %p"});
    ASSERT_TRUE(broker_.WaitForLog("status-watcher 1 gw/status", kTimeout)) << broker_.Log();
  }

  // `status_line` goes last and brings its own newline; empty leaves the key out altogether.
  // `comment` goes first and changes the file's bytes without changing a setting.
  void WriteConfig(const std::string& status_line, const std::string& comment = "") {
    testing::WriteFile(etc_.File("mqttConfig.yaml"),
                       absl::StrCat(comment, "alarmtopic: tarvo/alarms\n",                     //
                                    "broker_url: tcp://127.0.0.1:", broker_.tcp_port(), "\n",  //
                                    "datatopic: tarvo/data\n",                                 //
                                    "debugmode: false\n",                                      //
                                    "gatewayuid: status-test\n",                               //
                                    "grpc_urls:\n",                                            //
                                    "    - \"", buffer_addr_, "\"\n",                          //
                                    "includemongoid: false\n",                                 //
                                    "includepath: true\n",                                     //
                                    "includetimestamp: true\n",                                //
                                    "plant: Test\n",                                           //
                                    "pullrate: '@every 1s'\n",                                 //
                                    "qos: 1\n",                                                //
                                    status_line));
  }

  std::unique_ptr<Subprocess> StartDaemon() {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{BinaryPath("tarvo-gateway-mqtt")},
        std::map<std::string, std::string>{
            {"TARVO_GATEWAY_CONFIG_DIR", etc_.path()}, {"TARVO_GATEWAY_LOG_DIR", log_.path()}, {"SENTRY_DSN", ""}});
  }

  // Holds everything received since SetUp, across all daemons of a test, so callers index from the
  // count they have already seen.
  std::vector<std::string> Statuses() { return Lines(subscriber_->Stdout()); }

  Mosquitto broker_;
  TempDir etc_;
  TempDir log_;
  std::string buffer_addr_;
  std::unique_ptr<Subprocess> sim_;
  std::unique_ptr<Subprocess> subscriber_;
};

TEST_F(StatusTopicExtensionTest, OnlineAfterStartOfflineAtEveryEnd) {
  // One way for the process to end. A death by signal is expected as 128 plus its number: 137 for
  // SIGKILL (9), 143 for SIGTERM (15).
  struct End {
    const char* name;
    int exit_status;
    std::string last_line;  // of the daemon's standard error, when it has one
    std::function<void(Subprocess&)> end;
  } ends[] = {
      {"SIGKILL", 128 + SIGKILL, "", [](Subprocess& d) { d.Signal(SIGKILL); }},
      {"SIGTERM", 128 + SIGTERM, "", [](Subprocess& d) { d.Signal(SIGTERM); }},
      // The daemon ends with status 1 on a change of its file.
      {"configuration change", 1, "level=info msg=\"Config changed, restarting\"",
       [this](Subprocess&) { WriteConfig("status_topic: gw/status\n", "# changed\n"); }},
  };
  WriteConfig("status_topic: gw/status\n");
  // Each round adds one online and one offline, so the rounds begin at 0, 2 and 4, with online at
  // `seen` and offline at `seen` + 1.
  size_t seen = 0;
  for (const End& e : ends) {
    SCOPED_TRACE(e.name);
    // Taken before the daemon exists, and `after` once its status has arrived, so the two bracket
    // the `since` milliseconds on the same clock.
    const int64_t before = absl::ToUnixMillis(absl::Now());
    auto daemon = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return Statuses().size() == seen + 1; }, kTimeout)) << daemon->Stderr();
    const int64_t after = absl::ToUnixMillis(absl::Now());
    std::smatch m;
    // A named copy, because the match results point into this string and are read further down.
    const std::string online = Statuses()[seen];
    ASSERT_TRUE(std::regex_match(online, m,
                                 std::regex(R"(1 gw/status \{"gateway":"status-test","online":true,"since":(\d+)\})")))
        << online;
    int64_t since = 0;
    ASSERT_TRUE(absl::SimpleAtoi(m[1].str(), &since));
    EXPECT_GE(since, before);
    EXPECT_LE(since, after);
    // The pull cycle has started: its session is up.
    ASSERT_TRUE(daemon->WaitForOutput("Start pulling data: ", kTimeout)) << daemon->Stderr();

    e.end(*daemon);
    EXPECT_EQ(daemon->Wait(kTimeout), e.exit_status) << daemon->Stderr();
    if (!e.last_line.empty()) {
      EXPECT_THAT(Lines(daemon->Stderr()).back(), HasSubstr(e.last_line));
    }
    // The offline status comes from the broker once the connection breaks, not from the daemon, so
    // it may arrive after the process has been reaped and needs its own wait.
    ASSERT_TRUE(Eventually([&] { return Statuses().size() == seen + 2; }, kTimeout)) << broker_.Log();
    EXPECT_EQ(Statuses()[seen + 1], kOffline);
    seen += 2;

    // The start-up session carries no will; the pull cycle's carries the
    // retained QoS 1 offline status (40 bytes).
    const std::vector<std::string> ids = ClientIds(daemon->Stderr());
    ASSERT_EQ(ids.size(), 2u) << daemon->Stderr();
    EXPECT_EQ(WillOf(broker_.Log(), ids[0]), "No will message specified.");
    EXPECT_EQ(WillOf(broker_.Log(), ids[1]), "Will message specified (40 bytes) (r1, q1). gw/status");
  }
  // A newcomer gets the last word: offline, retained.
  Subprocess late({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.tcp_port()), "-t",
                   "gw/status", "-C", "1", "-W", "10", "-F", "%r %t %p"});
  // With -C 1 the client leaves after one message, so status 0 means that one came within the 10 s
  // of -W.
  EXPECT_EQ(late.Wait(kTimeout), 0);
  EXPECT_EQ(late.Stdout(), std::string(kOffline) + "\n");
}

// A broker without persistence forgets retained messages when it restarts:
// the status it holds afterwards comes from the reconnect.
TEST_F(StatusTopicExtensionTest, EachReconnectPublishesOnlineAgainWithTheWill) {
  WriteConfig("status_topic: gw/status\n");
  auto daemon = StartDaemon();
  ASSERT_TRUE(Eventually([&] { return Statuses().size() == 1; }, kTimeout)) << daemon->Stderr();
  // Ends in a newline because it is also matched against the raw output of `late`; the line taken
  // from Statuses() gets one appended for the same pattern.
  const std::regex online(R"(1 gw/status \{"gateway":"status-test","online":true,"since":(\d+)\}\n)");
  std::smatch m;
  const std::string first = Statuses()[0] + "\n";
  ASSERT_TRUE(std::regex_match(first, m, online)) << first;
  // Copied out, since `m` is filled again by the match after the restart.
  const std::string first_since = m[1];

  ASSERT_TRUE(broker_.Restart()) << broker_.Log();
  // Whether this client subscribes before or after the daemon is back, the flag reads 1:
  // retain-as-published keeps it on a live message too. Its own limit of 30 s runs out before the
  // 40 s wait below.
  Subprocess late({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.tcp_port()), "-V", "5",
                   "--retain-as-published", "-t", "gw/status", "-C", "1", "-W", "30", "-F", "%r %t %p"});
  EXPECT_EQ(late.Wait(absl::Seconds(40)), 0) << daemon->Stderr();
  const std::string again = late.Stdout();
  ASSERT_TRUE(std::regex_match(again, m, online)) << again << daemon->Stderr();
  // Compared as text, which orders like the numbers because both are millisecond times of 13
  // digits.
  EXPECT_GT(m[1].str(), first_since);
  // The reconnect's CONNECT carries the will again.
  const std::string log = broker_.Log();
  int wills = 0;
  for (size_t at = log.find("Will message specified (40 bytes) (r1, q1)."); at != std::string::npos;
       at = log.find("Will message specified (40 bytes) (r1, q1).", at + 1)) {
    ++wills;
  }
  // One will from the first pull cycle session and one from its reconnect; the start-up session
  // adds none.
  EXPECT_EQ(wills, 2) << log;
}

TEST_F(StatusTopicExtensionTest, WithoutStatusTopicNoSessionCarriesAWill) {
  WriteConfig("");
  auto daemon = StartDaemon();
  // The simulator serves 3 records per reply, and a finished publication shows that the second
  // session is up, so both identifiers are in the output.
  ASSERT_TRUE(daemon->WaitForOutput("Published 3 data messages", kTimeout)) << daemon->Stderr();
  const std::vector<std::string> ids = ClientIds(daemon->Stderr());
  ASSERT_EQ(ids.size(), 2u) << daemon->Stderr();
  for (const std::string& id : ids) EXPECT_EQ(WillOf(broker_.Log(), id), "No will message specified.") << id;
  // An abrupt end, which would make the broker publish a will if either session had left one.
  daemon->Signal(SIGKILL);
  daemon->Wait(kTimeout);
  // An absence cannot be polled for, so a stray status gets a fixed second to arrive.
  absl::SleepFor(absl::Seconds(1));
  EXPECT_THAT(Statuses(), ElementsAre());
}

TEST_F(StatusTopicExtensionTest, AnInvalidStatusTopicEndsTheStartBeforeAnyConnect) {
  for (const std::string topic : {"gw/+/status", "gw/#"}) {
    SCOPED_TRACE(topic);
    WriteConfig("status_topic: \"" + topic + "\"\n");
    auto daemon = StartDaemon();
    EXPECT_EQ(daemon->Wait(kTimeout), 1) << daemon->Stderr();
    // The message names the character found: '+' for "gw/+/status", '#' for "gw/#".
    const char wildcard = topic.find('+') != std::string::npos ? '+' : '#';
    EXPECT_THAT(daemon->Stderr(),
                HasSubstr(absl::StrCat("level=fatal msg=\"Error connecting to MQTT broker: status_topic: invalid "
                                       "topic name: it holds the wildcard '",
                                       std::string(1, wildcard), "'\"")));
    EXPECT_THAT(daemon->Stderr(), ::testing::Not(HasSubstr("MQTT connected to"))) << daemon->Stderr();
  }
  // Checked from the broker's side over both runs; the status watcher connects under another name
  // and does not match.
  EXPECT_THAT(broker_.Log(), ::testing::Not(HasSubstr(" as tarvo-gateway-mqtt-"))) << broker_.Log();
}

}  // namespace
}  // namespace gateway
