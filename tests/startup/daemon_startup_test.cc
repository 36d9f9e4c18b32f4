// Start-up of the real daemon, with a mosquitto broker and the buffer
// simulator on loopback and its configuration and log in temp dirs: the
// order of its log lines on a normal start, its fatal ends when the broker
// or the buffer target cannot be used, that arguments change nothing, and
// that SIGTERM ends it with the signal's default.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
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
using ::testing::Not;

constexpr absl::Duration kTimeout = absl::Seconds(20);
constexpr char kPullRate[] = "*/1 * * * * *";

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A complete configuration; `grpc_url` is written as it stands inside a
// YAML double-quoted scalar, so escapes such as "\x01" reach the daemon.
std::string ConfigText(const std::string& broker_url, const std::string& grpc_url) {
  return absl::StrCat("alarmtopic: tarvo/alarms\n",                        //
                      "broker:\n",                                         //
                      "    mqtt_host: localhost\n",                        //
                      "    mqtt_password: \"\"\n",                         //
                      "    mqtt_port: \"8883\"\n",                         //
                      "    mqtt_protocol: mqtts\n",                        //
                      "    mqtt_user: startup\n",                          //
                      "broker_url: ", broker_url, "\n",                    //
                      "datatopic: tarvo/data\n",                           //
                      "debugmode: false\n",                                //
                      "gatewayuid: startup-test\n",                        //
                      "grpc_urls:\n",                                      //
                      "    - \"", grpc_url, "\"\n",                        //
                      "includemongoid: false\n",                           //
                      "includepath: true\n",                               //
                      "includetimestamp: true\n",                          //
                      "plant: Test\n",                                     //
                      "pullrate: '", kPullRate, "'\n");
}

class DaemonStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    buffer_addr_ = absl::StrCat("127.0.0.1:", FreePort());
    sim_ = std::make_unique<Subprocess>(std::vector<std::string>{
        BinaryPath("tools/buffer-sim/buffer-sim"), "--listen", buffer_addr_, "--records", "3"});
    ASSERT_TRUE(sim_->WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true))
        << sim_->Stdout() << sim_->Stderr();
  }

  std::string BrokerURL() const { return absl::StrCat("tcp://127.0.0.1:", broker_.tcp_port()); }

  void WriteConfig(const std::string& broker_url, const std::string& grpc_url) {
    testing::WriteFile(etc_.File("mqttConfig.yaml"), ConfigText(broker_url, grpc_url));
  }

  std::unique_ptr<Subprocess> StartDaemon(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {BinaryPath("tarvo-gateway-mqtt")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Subprocess>(
        argv, std::map<std::string, std::string>{{"TARVO_GATEWAY_CONFIG_DIR", etc_.path()},
                                                 {"TARVO_GATEWAY_LOG_DIR", log_.path()},
                                                 {"SENTRY_DSN", ""}});
  }

  Mosquitto broker_;
  TempDir etc_;
  TempDir log_;
  std::string buffer_addr_;
  std::unique_ptr<Subprocess> sim_;
};

// Finds each of `lines` in `text`, in order, each after the one before.
// Gives the index of the first line not found, or -1 when all are there.
int FirstMissingInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t found = text.find(lines[i], at);
    if (found == std::string::npos) return static_cast<int>(i);
    at = found + lines[i].size();
  }
  return -1;
}

class NormalStartTest : public DaemonStartupTest,
                        public ::testing::WithParamInterface<std::vector<std::string>> {};

// The same run with and without arguments: they change nothing.
TEST_P(NormalStartTest, LogsStartupThenPullCycleKeepsRunningAndEndsOnSigterm) {
  WriteConfig(BrokerURL(), buffer_addr_);
  auto daemon = StartDaemon(GetParam());
  ASSERT_TRUE(daemon->WaitForOutput("Start pulling data: ", kTimeout)) << daemon->Stderr();
  // Keeps running: the pull job calls the buffer service.
  ASSERT_TRUE(sim_->WaitForOutput("GetDataDb amount=500", kTimeout, /*from_stdout=*/true))
      << sim_->Stdout() << daemon->Stderr();
  ASSERT_TRUE(daemon->Running()) << daemon->Stderr();
  const std::string err = daemon->Stderr();

  const std::string url = BrokerURL();
  const std::vector<std::string> order = {
      "Config already exists",
      absl::StrCat("Buffer connected: ", buffer_addr_),
      absl::StrCat("Using broker_url configuration: ", url),
      absl::StrCat("MQTT connected to ", url, " with client ID: tarvo-gateway-mqtt-"),
      absl::StrCat("Buffer connected: ", buffer_addr_),
      absl::StrCat("Using broker_url configuration: ", url),
      absl::StrCat("MQTT connected to ", url, " with client ID: tarvo-gateway-mqtt-"),
      absl::StrCat("Start pulling data: ", kPullRate),
  };
  EXPECT_EQ(FirstMissingInOrder(err, order), -1) << err;
  EXPECT_EQ(Count(err, "Buffer connected: "), 2) << err;
  EXPECT_EQ(Count(err, "Using broker_url configuration: "), 2) << err;
  EXPECT_EQ(Count(err, "MQTT connected to "), 2) << err;

  // Two sessions, each with an identifier of its own, both seen by the broker.
  static const std::regex kClientID(
      "MQTT connected to [^ ]+ with client ID: (tarvo-gateway-mqtt-[a-z0-9]{8})([^a-z0-9]|$)");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kClientID);
       it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1].str());
  }
  ASSERT_EQ(ids.size(), 2u) << err;
  EXPECT_NE(ids[0], ids[1]);
  for (const std::string& id : ids) {
    EXPECT_THAT(broker_.Log(), HasSubstr(absl::StrCat(" as ", id, " "))) << broker_.Log();
  }

  // The log file holds the application logger's lines, not the
  // configuration logger's.
  const std::string log_file = log_.File("mqttLogs.log");
  EXPECT_TRUE(Eventually(
      [&] { return testing::ReadFile(log_file).find("Start pulling data: ") != std::string::npos; },
      kTimeout))
      << testing::ReadFile(log_file);
  const std::string logged = testing::ReadFile(log_file);
  EXPECT_EQ(FirstMissingInOrder(logged, {order.begin() + 1, order.end()}), -1) << logged;
  EXPECT_THAT(logged, Not(HasSubstr("Config already exists"))) << logged;

  // No handler of its own: SIGTERM ends it as the signal's default does.
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(kTimeout), 128 + SIGTERM) << daemon->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Arguments, NormalStartTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--help", "-x", "foo"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           return info.param.empty() ? std::string("None")
                                                     : std::string("HelpAndUnknownOption");
                         });

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // The next message, or "" when none comes within `timeout`.
  std::string Next(absl::Duration timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(timeout))) != 1) return "";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, n) : "";
  }
  // Reads messages until one holds `needle`; all read on the way are kept.
  bool WaitFor(const std::string& needle, absl::Duration timeout) {
    const absl::Time end = absl::Now() + timeout;
    while (absl::Now() < end) {
      const std::string m = Next(end - absl::Now());
      if (!m.empty()) seen.push_back(m);
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> seen;

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(DaemonStartupTest, TellsTheServiceManagerItIsReadyAliveAndPaused) {
  WriteConfig(BrokerURL(), buffer_addr_);
  NotifySocket notify(etc_.File("notify.sock"));
  ASSERT_TRUE(notify.bound());
  auto daemon = std::make_unique<Subprocess>(
      std::vector<std::string>{BinaryPath("tarvo-gateway-mqtt")},
      std::map<std::string, std::string>{{"TARVO_GATEWAY_CONFIG_DIR", etc_.path()},
                                         {"TARVO_GATEWAY_LOG_DIR", log_.path()},
                                         {"SENTRY_DSN", ""},
                                         {"NOTIFY_SOCKET", etc_.File("notify.sock")},
                                         {"WATCHDOG_USEC", "1000000"}});
  ASSERT_TRUE(notify.WaitFor("READY=1", kTimeout)) << daemon->Stderr();
  EXPECT_EQ(notify.seen.back(),
            absl::StrCat("READY=1\nSTATUS=pulling on schedule \"", kPullRate, "\" from ", buffer_addr_,
                         " to tarvo/data"));
  // Pings while the event loop lives: half the watchdog timeout apart.
  notify.seen.clear();
  ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", absl::Seconds(2)));
  ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", absl::Seconds(2)));

  broker_.Stop();
  ASSERT_TRUE(notify.WaitFor("STATUS=pulling paused: broker not connected", kTimeout)) << daemon->Stderr();
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(notify.WaitFor("STATUS=pulling on schedule", kTimeout)) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  daemon->Wait(kTimeout);
}

TEST_F(DaemonStartupTest, UnreachableBrokerEndsWithStatusOneBeforeThePullCycle) {
  // A free port nobody listens on.
  const std::string url = absl::StrCat("tcp://127.0.0.1:", FreePort());
  WriteConfig(url, buffer_addr_);
  auto daemon = StartDaemon();
  ASSERT_EQ(daemon->Wait(kTimeout), 1) << daemon->Stderr();

  const std::string err = daemon->Stderr();
  EXPECT_THAT(err, HasSubstr("Error connecting to MQTT broker: network Error : ")) << err;
  EXPECT_EQ(Count(err, "Buffer connected: "), 1) << err;
  EXPECT_EQ(Count(err, absl::StrCat("Using broker_url configuration: ", url)), 1) << err;
  EXPECT_THAT(err, Not(HasSubstr("MQTT connected to"))) << err;
  EXPECT_THAT(err, Not(HasSubstr("Start pulling data"))) << err;
  EXPECT_THAT(sim_->Stdout(), Not(HasSubstr("GetDataDb"))) << sim_->Stdout();
}

TEST_F(DaemonStartupTest, UnreadableBufferTargetEndsWithStatusOneBeforeTheBroker) {
  WriteConfig(BrokerURL(), absl::StrCat("\\x01", buffer_addr_));
  auto daemon = StartDaemon();
  ASSERT_EQ(daemon->Wait(kTimeout), 1) << daemon->Stderr();

  const std::string err = daemon->Stderr();
  EXPECT_THAT(err, HasSubstr("Error connecting to Buffer-Service: adress: ")) << err;
  EXPECT_THAT(err, Not(HasSubstr("Buffer connected"))) << err;
  EXPECT_THAT(err, Not(HasSubstr("Using broker_url"))) << err;
  EXPECT_THAT(err, Not(HasSubstr("MQTT connected"))) << err;
  // The broker's readiness probes connect without CONNECT; only a client
  // that sends one is logged as connected.
  EXPECT_THAT(broker_.Log(), Not(HasSubstr("New client connected"))) << broker_.Log();
  EXPECT_THAT(sim_->Stdout(), Not(HasSubstr("GetDataDb"))) << sim_->Stdout();
}

// A second daemon on the same configuration directory ends at start,
// naming the running one, before it reads or writes anything; the first
// keeps running.
TEST_F(DaemonStartupTest, SecondInstanceOnTheSameConfigurationEndsAtStart) {
  WriteConfig(BrokerURL(), buffer_addr_);
  auto first = StartDaemon();
  ASSERT_TRUE(first->WaitForOutput("Start pulling data: ", kTimeout)) << first->Stderr();
  const std::string logged_before = testing::ReadFile(log_.File("mqttLogs.log"));

  auto second = StartDaemon();
  ASSERT_EQ(second->Wait(kTimeout), 1) << second->Stderr();
  const std::string err = second->Stderr();
  const std::string dir = etc_.path().back() == '/' ? etc_.path() : etc_.path() + "/";
  EXPECT_THAT(err, HasSubstr(absl::StrCat("level=fatal msg=\"Another instance is already running with the "
                                          "configuration directory ",
                                          dir, " (pid ", first->pid(), ")\"")))
      << err;
  EXPECT_THAT(err, Not(HasSubstr("Config already exists"))) << err;
  EXPECT_THAT(err, Not(HasSubstr("MQTT connected"))) << err;
  EXPECT_TRUE(first->Running()) << first->Stderr();
  EXPECT_EQ(testing::ReadFile(log_.File("mqttLogs.log")).substr(0, logged_before.size()), logged_before);

  // The lock goes with the process: a later start takes it.
  first->Stop();
  auto third = StartDaemon();
  EXPECT_TRUE(third->WaitForOutput("Start pulling data: ", kTimeout)) << third->Stderr();
}

// Started with an unlimited core size, the daemon still writes no core dump
// on SIGABRT: it holds the broker password in memory.
TEST_F(DaemonStartupTest, LeavesNoCoreDumpWhateverTheLimit) {
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "core dumps do not go to the working directory here: " << pattern;
  }
  WriteConfig(BrokerURL(), buffer_addr_);
  const TempDir cwd;
  Subprocess daemon({"/bin/sh", "-c", "ulimit -c unlimited || exit 99; exec \"$0\"", BinaryPath("tarvo-gateway-mqtt")},
                    {{"TARVO_GATEWAY_CONFIG_DIR", etc_.path()}, {"TARVO_GATEWAY_LOG_DIR", log_.path()}, {"SENTRY_DSN", ""}},
                    cwd.path());
  if (!daemon.WaitForOutput("Start pulling data: ", kTimeout) && daemon.Wait(absl::Seconds(1)) == 99) {
    GTEST_SKIP() << "the core size cannot be raised here";
  }
  ASSERT_TRUE(daemon.Running()) << daemon.Stderr();
  daemon.Signal(SIGABRT);
  EXPECT_EQ(daemon.Wait(kTimeout), 128 + SIGABRT) << daemon.Stderr();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(cwd.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::IsEmpty());
}

}  // namespace
}  // namespace gateway
