// The real daemon against a buffer service that misbehaves: replies that
// do not decode, compressed replies, a refused connection, an unreachable
// network (the buffer host that vanishes and comes back is
// daemon_host_loss_test.cc). buffer-sim serves the replies, a
// mosquitto broker and a mosquitto_sub subscriber on loopback show what
// is published.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/router/routes.pb.h"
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

constexpr absl::Duration kTimeout = absl::Seconds(30);

constexpr char kRecords[] =
    "- path: /Line1/Count\n"
    "  value: 42\n"
    "  timestamp: 1700000000001\n";

// `text` as the logger writes a value with quotes in it.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string Field(int number, const std::string& value) {
  std::string out;
  out.push_back(static_cast<char>(number << 3 | 2));
  out.push_back(static_cast<char>(value.size()));  // short values only
  return out + value;
}

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string Encoded(const std::string& msg) {
  routesgRPC::SendMessage reply;
  reply.set_msg(msg);
  reply.set_type("data");
  reply.set_serviceid("buffer-sim");
  return reply.SerializeAsString();
}

// Every line is one of the logger's: nothing written by a library.
void ExpectOnlyLogLines(const std::string& err) {
  static const std::regex kLogLine(R"(time="[^"]+" level=(debug|info|warning|error|fatal) msg=.*)");
  for (const auto& line : absl::StrSplit(err, '\n', absl::SkipEmpty())) {
    EXPECT_TRUE(std::regex_match(std::string(line), kLogLine)) << line;
  }
}

class DaemonBufferTest : public ::testing::Test {
 protected:
  // One daemon with its configuration and log directories.
  struct Daemon {
    TempDir etc;
    TempDir log;
    std::unique_ptr<Subprocess> process;
  };

  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    subscriber_ = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.tcp_port()),
        "-t", "#", "-v", "-q", "1", "-i", "buffer-test-subscriber"});
    ASSERT_TRUE(broker_.WaitForLog("Received SUBSCRIBE from buffer-test-subscriber", kTimeout))
        << broker_.Log();
  }

  std::unique_ptr<Subprocess> StartSim(const std::string& listen, std::vector<std::string> extra) {
    std::vector<std::string> argv = {BinaryPath("tools/buffer-sim/buffer-sim"), "--listen",
                                     listen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<Subprocess>(argv);
    EXPECT_TRUE(sim->WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true))
        << sim->Stderr();
    return sim;
  }

  // A daemon pulling every second from `grpc_url` and publishing on
  // `data_topic`, to the fixture's broker unless `broker_url` is given,
  // started through `wrapper` (as {"unshare", "-n"}) when there is one.
  std::unique_ptr<Daemon> StartDaemon(const std::string& grpc_url, const std::string& data_topic,
                                      std::map<std::string, std::string> env = {},
                                      std::vector<std::string> wrapper = {},
                                      std::string broker_url = "") {
    if (broker_url.empty()) broker_url = absl::StrCat("tcp://127.0.0.1:", broker_.tcp_port());
    auto daemon = std::make_unique<Daemon>();
    testing::WriteFile(
        daemon->etc.File("mqttConfig.yaml"),
        absl::StrCat("alarmtopic: tarvo/alarms\n",
                     "broker_url: ", broker_url, "\n",
                     "datatopic: ", data_topic, "\n",
                     "debugmode: false\n",
                     "gatewayuid: buffer-test\n",
                     "grpc_urls:\n",
                     "    - \"", grpc_url, "\"\n",
                     "includemongoid: false\n",
                     "includepath: true\n",
                     "includetimestamp: true\n",
                     "plant: Test\n",
                     "pullrate: '@every 1s'\n"));
    env["TARVO_GATEWAY_CONFIG_DIR"] = daemon->etc.path();
    env["TARVO_GATEWAY_LOG_DIR"] = daemon->log.path();
    env["SENTRY_DSN"] = "";
    wrapper.push_back(BinaryPath("tarvo-gateway-mqtt"));
    daemon->process = std::make_unique<Subprocess>(wrapper, env);
    return daemon;
  }

  // Payloads received so far on `topic`, in arrival order.
  std::vector<std::string> Published(const std::string& topic) {
    std::vector<std::string> out;
    for (absl::string_view line : absl::StrSplit(subscriber_->Stdout(), '\n', absl::SkipEmpty())) {
      std::pair<std::string, std::string> m = absl::StrSplit(line, absl::MaxSplits(' ', 1));
      if (m.first == topic) out.push_back(m.second);
    }
    return out;
  }

  Mosquitto broker_;
  std::unique_ptr<Subprocess> subscriber_;
};

TEST_F(DaemonBufferTest, RepliesAreDecodedAsProto3SaysOrFailWithInternal) {
  TempDir dir;
  routesgRPC::SendMessage first;
  first.set_msg("- path: /Other\n  value: 1\n");
  const std::string kUnmarshal =
      "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: ";
  struct Case {
    std::string name;
    std::string reply;                // raw reply bytes; empty: no buffer service at all
    std::vector<std::string> extra;   // further buffer-sim options
    std::string error;                // the error after "Error getting data: ", or
                                      // empty when the records are published
  };
  const int closed_port = FreePort();
  const Case cases[] = {
      {"plain", Encoded(kRecords), {}, ""},
      {"unknown-fields",
       std::string("\x20\x07", 2) + Field(9, "zz") + Encoded(kRecords) + Field(15, "x"), {}, ""},
      {"reversed-order", Field(3, "buffer-sim") + Field(2, "data") + Field(1, kRecords), {}, ""},
      {"msg-twice", Field(1, first.msg()) + Encoded(kRecords), {}, ""},
      {"garbage", std::string("\xff\xff\xff"), {}, kUnmarshal + "invalid wire-format data at byte 0"},
      {"truncated", Encoded(kRecords).substr(0, 20), {},
       kUnmarshal + "field msg at byte 0 runs past the end of the message"},
      {"type-utf8", Field(2, "d\xff") + Field(1, kRecords), {},
       kUnmarshal + "field routesgRPC.SendMessage.type contains invalid UTF-8"},
      {"serviceid-utf8", Field(1, kRecords) + Field(3, "\xed\xa0\x80"), {},
       kUnmarshal + "field routesgRPC.SendMessage.serviceId contains invalid UTF-8"},
      // Large enough for compression to pay, or the library sends it plain.
      {"compressed", Encoded(Repeated(kRecords, 20)), {"--compress", "gzip"},
       kUnmarshal + "the message is compressed (grpc-encoding \"gzip\") and the connection has no "
                    "decompressor"},
      {"refused", "", {},
       absl::StrCat("rpc error: code = Unavailable desc = connection error: desc = \"transport: "
                    "Error while dialing: dial tcp 127.0.0.1:",
                    closed_port, ": connect: connection refused\"")},
  };

  // All at once, each daemon with its own buffer service and data topic.
  // grpc_proxy points at a closed port: the buffer channel takes no proxy.
  std::vector<std::unique_ptr<Subprocess>> sims;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (const Case& c : cases) {
    std::string address = absl::StrCat("127.0.0.1:", closed_port);
    if (!c.reply.empty()) {
      testing::WriteFile(dir.File(c.name), c.reply);
      address = absl::StrCat("127.0.0.1:", FreePort());
      std::vector<std::string> extra = {"--reply", dir.File(c.name)};
      extra.insert(extra.end(), c.extra.begin(), c.extra.end());
      sims.push_back(StartSim(address, extra));
    }
    daemons.push_back(StartDaemon(
        address, "raw/" + c.name,
        {{"grpc_proxy", absl::StrCat("http://127.0.0.1:", closed_port)}}));
  }

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Subprocess& daemon = *daemons[i]->process;
    if (c.error.empty()) {
      ASSERT_TRUE(Eventually([&] { return !Published("raw/" + c.name).empty(); }, kTimeout))
          << c.name << "\n" << daemon.Stderr();
      EXPECT_EQ(Published("raw/" + c.name)[0], Published("raw/plain")[0]) << c.name;
      EXPECT_THAT(daemon.Stderr(), Not(HasSubstr("Error getting data"))) << c.name;
    } else {
      const std::string line =
          absl::StrCat("level=error msg=", Quoted("Error getting data: " + c.error), "\n");
      EXPECT_TRUE(daemon.WaitForOutput(line, kTimeout))
          << c.name << ": want " << line << daemon.Stderr();
      EXPECT_TRUE(Published("raw/" + c.name).empty()) << c.name;
    }
    EXPECT_TRUE(daemon.Running()) << c.name;
    ExpectOnlyLogLines(daemon.Stderr());
  }
}

// In a network namespace of its own, with loopback alone, the daemon
// reaches its broker over a Unix socket and its buffer service not at all.
TEST_F(DaemonBufferTest, UnreachableNetworkLineInAPrivateNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  testing::MosquittoOptions options;
  options.unix_socket = true;
  Mosquitto unix_broker(options);
  ASSERT_TRUE(unix_broker.Start()) << unix_broker.Log();
  auto daemon = StartDaemon("10.255.255.1:50100", "unreachable/data", {},
                            {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                             "ip link set lo up && exec \"$0\""},
                            "unix://" + unix_broker.unix_path());
  const std::string line = absl::StrCat(
      "level=error msg=",
      Quoted("Error getting data: rpc error: code = Unavailable desc = connection error: desc = "
             "\"transport: Error while dialing: dial tcp 10.255.255.1:50100: connect: network is "
             "unreachable\""),
      "\n");
  EXPECT_TRUE(daemon->process->WaitForOutput(line, kTimeout)) << daemon->process->Stderr();
  ExpectOnlyLogLines(daemon->process->Stderr());
}

}  // namespace
}  // namespace gateway
