// The buffer channel against buffer-sim, a real gRPC server of the same
// contract, on loopback ports and Unix sockets chosen at run time.
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/grpc/buffer.h"
#include "tests/testing/testing.h"

namespace gateway::buffer {
namespace {

using ::gateway::testing::Eventually;
using ::gateway::testing::Subprocess;
using ::gateway::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A compressible JSON batch of some size.
std::string SimulatedRecordsForTest() {
  nlohmann::json batch = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) {
    batch.push_back({{"nodeid", "ns=2;i=85"}, {"value", std::to_string(i)}, {"timestamp", i}});
  }
  return batch.dump();
}

// A running buffer-sim and the address it printed.
struct Sim {
  explicit Sim(std::vector<std::string> args) {
    std::vector<std::string> argv = {BUFFER_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<Subprocess>(argv);
    if (process->WaitForOutput("\n", absl::Seconds(10), /*from_stdout=*/true)) {
      std::smatch match;
      const std::string out = process->Stdout();
      if (std::regex_search(out, match, std::regex("^buffer-sim listening on (.*)\n"))) {
        address = match[1];
      }
    }
  }
  std::unique_ptr<Subprocess> process;
  std::string address;
};

struct Call {
  ::grpc::Status status;
  routesgRPC::SendMessage reply;
};

Call GetDataDb(IotServiceClient& client, int64_t amount = 500,
               std::optional<absl::Duration> deadline = std::nullopt) {
  ::grpc::ClientContext context;
  if (deadline) context.set_deadline(absl::ToChronoTime(absl::Now() + *deadline));
  routesgRPC::Amount request;
  request.set_amount(amount);
  Call call;
  call.status = client.GetDataDb(&context, request, &call.reply);
  return call;
}

// A client made the way the daemon makes it, for `addr` as grpc_urls[0].
class BufferLinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<IotServiceClient> Connect(const std::string& addr) {
    config_.GrpcUrls = {addr};
    config::GlobalConfig = &config_;
    channel_ = ConnectToBuffer();
    config::GlobalConfig = nullptr;
    return NewIotServiceClient(channel_);
  }
  config::MQTTConfig config_;
  std::shared_ptr<::grpc::Channel> channel_;
};

TEST_F(BufferLinkTest, FetchesABatchOfRecords) {
  Sim sim({"--listen", "127.0.0.1:0", "--records", "30"});
  ASSERT_THAT(sim.address, StartsWith("127.0.0.1:")) << sim.process->Stderr();
  auto client = Connect(sim.address);

  struct Case {
    int64_t amount;
    size_t want;
  };
  for (const Case& c : {Case{500, 30}, Case{7, 7}, Case{0, 0}, Case{-3, 0}}) {
    Call call = GetDataDb(*client, c.amount);
    ASSERT_TRUE(call.status.ok()) << RpcErrorText(call.status);
    nlohmann::json batch = nlohmann::json::parse(call.reply.msg(), nullptr, false);
    ASSERT_TRUE(batch.is_array()) << call.reply.msg();
    EXPECT_EQ(batch.size(), c.want) << "amount " << c.amount;
    for (const nlohmann::json& record : batch) {
      for (const char* key : {"nodeid", "value", "mongoid", "path", "category"}) {
        EXPECT_TRUE(record[key].is_string()) << key << " in " << record;
      }
      EXPECT_TRUE(record["timestamp"].is_number_integer()) << record;
    }
  }
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string out = sim.process->Stdout();
        return out.find("GetDataDb amount=500 records=30\n") != std::string::npos &&
               out.find("GetDataDb amount=7 records=7\n") != std::string::npos &&
               out.find("GetDataDb amount=-3 records=0\n") != std::string::npos;
      },
      absl::Seconds(5)))
      << sim.process->Stdout();
}

TEST_F(BufferLinkTest, TargetFormsReachTheService) {
  TempDir dir;
  Sim tcp({"--listen", "127.0.0.1:0", "--records", "1"});
  Sim unix_socket({"--listen", "unix:" + dir.File("buffer.sock"), "--records", "2"});
  ASSERT_FALSE(tcp.address.empty());
  ASSERT_EQ(unix_socket.address, "unix:" + dir.File("buffer.sock"));
  const std::string port = tcp.address.substr(tcp.address.rfind(':') + 1);

  struct Case {
    std::string addr;
    size_t records;
  };
  const Case cases[] = {
      {tcp.address, 1},
      {":" + port, 1},  // empty host: localhost
      {"localhost:" + port, 1},
      {"dns:///127.0.0.1:" + port, 1},
      {"passthrough:///127.0.0.1:" + port, 1},
      {"unix:" + dir.File("buffer.sock"), 2},
      {"unix://" + dir.File("buffer.sock"), 2},
  };
  for (const Case& c : cases) {
    auto client = Connect(c.addr);
    Call call = GetDataDb(*client);
    ASSERT_TRUE(call.status.ok()) << c.addr << ": " << RpcErrorText(call.status);
    EXPECT_EQ(nlohmann::json::parse(call.reply.msg()).size(), c.records) << c.addr;
  }
}

TEST_F(BufferLinkTest, UnavailableWhileDownThenRecovers) {
  const int port = gateway::testing::FreePort();
  const std::string addr = absl::StrCat("127.0.0.1:", port);
  auto client = Connect(addr);

  Call down = GetDataDb(*client);
  EXPECT_EQ(down.status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(RpcErrorText(down.status),
            absl::StrCat("rpc error: code = Unavailable desc = connection error: desc = "
                         "\"transport: Error while dialing: dial tcp ",
                         addr, ": connect: connection refused\""));
  // Fail-fast: between attempts a call fails at once instead of waiting.
  const absl::Time before = absl::Now();
  EXPECT_EQ(GetDataDb(*client).status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_LT(absl::Now() - before, absl::Milliseconds(500));

  Sim sim({"--listen", addr});
  ASSERT_EQ(sim.address, addr);
  // The next attempt starts one second after the failed one. The channel
  // stays in TRANSIENT_FAILURE while it connects, so fail-fast calls do not
  // drive its polling and the library's backup poller (every 5 s) completes
  // the connection.
  EXPECT_TRUE(Eventually([&] { return GetDataDb(*client).status.ok(); }, absl::Seconds(15)));
}

TEST_F(BufferLinkTest, PayloadIsSentVerbatimUpToFourMebibytes) {
  TempDir dir;
  const std::string small = R"([{"nodeid":"ns=2;i=85","value":"1","timestamp":5}])";
  // The limit counts the whole reply message: msg plus its framing and the
  // short type and serviceId fields.
  const std::string near_limit(kMaxReceiveMessageBytes - 64, 'x');
  gateway::testing::WriteFile(dir.File("small.json"), small);
  gateway::testing::WriteFile(dir.File("near.json"), near_limit);
  gateway::testing::WriteFile(dir.File("big.json"), std::string(5 * 1000 * 1000, 'x'));

  Sim small_sim({"--listen", "127.0.0.1:0", "--payload", dir.File("small.json")});
  Sim near_sim({"--listen", "127.0.0.1:0", "--payload", dir.File("near.json")});
  Sim big_sim({"--listen", "127.0.0.1:0", "--payload", dir.File("big.json")});
  ASSERT_FALSE(small_sim.address.empty());
  ASSERT_FALSE(near_sim.address.empty());
  ASSERT_FALSE(big_sim.address.empty());

  auto small_client = Connect(small_sim.address);
  Call ok = GetDataDb(*small_client);
  ASSERT_TRUE(ok.status.ok()) << RpcErrorText(ok.status);
  EXPECT_EQ(ok.reply.msg(), small);
  EXPECT_TRUE(small_sim.process->WaitForOutput("GetDataDb amount=500 records=1\n",
                                               absl::Seconds(5), true));

  auto near_client = Connect(near_sim.address);
  Call near = GetDataDb(*near_client);
  ASSERT_TRUE(near.status.ok()) << RpcErrorText(near.status);
  EXPECT_EQ(near.reply.msg().size(), near_limit.size());

  auto big_client = Connect(big_sim.address);
  for (int i = 0; i < 2; ++i) {  // the channel stays usable after the failure
    Call big = GetDataDb(*big_client);
    EXPECT_EQ(big.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED)
        << RpcErrorText(big.status);
    EXPECT_TRUE(big.reply.msg().empty());
  }
}

TEST_F(BufferLinkTest, ServiceErrorsReachTheCaller) {
  Sim sim({"--listen", "127.0.0.1:0", "--status", "Internal"});
  ASSERT_FALSE(sim.address.empty());
  auto client = Connect(sim.address);

  Call call = GetDataDb(*client);
  EXPECT_EQ(RpcErrorText(call.status), "rpc error: code = Internal desc = simulated Internal");

  ::grpc::ClientContext context;
  routesgRPC::SendMessage request, reply;
  ::grpc::Status status = client->SendToOPCUA(&context, request, &reply);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(RpcErrorText(status), StartsWith("rpc error: code = Unimplemented desc = "));
}

TEST_F(BufferLinkTest, SimulatorStopsCleanlyWithACallPending) {
  Sim sim({"--listen", "127.0.0.1:0", "--delay-ms", "100000000000"});
  ASSERT_FALSE(sim.address.empty());
  auto client = Connect(sim.address);

  Call call = GetDataDb(*client, 500, absl::Milliseconds(300));
  EXPECT_EQ(call.status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(sim.process->WaitForOutput("GetDataDb amount=500 records=20\n", absl::Seconds(5),
                                         true));

  std::thread pending([&] { call = GetDataDb(*client); });
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string out = sim.process->Stdout();
        return out.rfind("GetDataDb") != out.find("GetDataDb");
      },
      absl::Seconds(5)));
  sim.process->Signal(SIGTERM);
  EXPECT_EQ(sim.process->Wait(absl::Seconds(10)), 0);
  pending.join();
  EXPECT_FALSE(call.status.ok());
}

TEST_F(BufferLinkTest, MissingUnixSocketReadsAsADialError) {
  TempDir dir;
  auto client = Connect("unix:" + dir.File("none.sock"));
  EXPECT_EQ(RpcErrorText(GetDataDb(*client).status),
            absl::StrCat("rpc error: code = Unavailable desc = connection error: desc = "
                         "\"transport: Error while dialing: dial unix ",
                         dir.File("none.sock"), ": connect: no such file or directory\""));
}

// Proxy variables are meant for other traffic: the channel to the local
// buffer service ignores them, even when they point at a closed port.
TEST_F(BufferLinkTest, ProxyVariablesAreIgnored) {
  Sim sim({"--listen", "127.0.0.1:0", "--records", "2"});
  ASSERT_FALSE(sim.address.empty());
  const std::string proxy = absl::StrCat("http://127.0.0.1:", gateway::testing::FreePort());
  const char* kVariables[] = {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY",
                              "HTTPS_PROXY"};
  for (const char* name : kVariables) setenv(name, proxy.c_str(), 1);
  auto client = Connect(sim.address);
  Call call = GetDataDb(*client);
  for (const char* name : kVariables) unsetenv(name);
  ASSERT_TRUE(call.status.ok()) << RpcErrorText(call.status);
  EXPECT_EQ(nlohmann::json::parse(call.reply.msg()).size(), 2u);
}

// Replies that are not what they should be, sent as raw bytes.
TEST_F(BufferLinkTest, RepliesThatDoNotDecodeFailWithInternal) {
  TempDir dir;
  routesgRPC::SendMessage big;
  big.set_msg(SimulatedRecordsForTest());
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> extra;
    std::string want;  // the description after "code = Internal desc = "
  };
  const std::string kPrefix = "grpc: failed to unmarshal the received message: ";
  const Case cases[] = {
      {"garbage", std::string("\xff\xff\xff"), {}, kPrefix + "invalid wire-format data at byte 0"},
      {"truncated", std::string("\x12\x04" "data" "\x0a\x10" "[]", 10), {},
       kPrefix + "field msg at byte 6 runs past the end of the message"},
      {"type", std::string("\x12\x02\xc3\x28\x0a\x02[]", 8), {},
       kPrefix + "field routesgRPC.SendMessage.type contains invalid UTF-8"},
      {"serviceId", std::string("\x1a\x01\xff", 3), {},
       kPrefix + "field routesgRPC.SendMessage.serviceId contains invalid UTF-8"},
      {"gzip", big.SerializeAsString(), {"--compress", "gzip"},
       kPrefix + "the message is compressed (grpc-encoding \"gzip\") and the connection has no "
                 "decompressor"},
  };
  for (const Case& c : cases) {
    gateway::testing::WriteFile(dir.File(c.name), c.reply);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--reply", dir.File(c.name)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Sim sim(args);
    ASSERT_FALSE(sim.address.empty()) << sim.process->Stderr();
    auto client = Connect(sim.address);
    Call call = GetDataDb(*client);
    EXPECT_EQ(RpcErrorText(call.status), "rpc error: code = Internal desc = " + c.want) << c.name;
  }
}

TEST_F(BufferLinkTest, RepliesWithoutMsgHoldNoRecords) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string reply;
  };
  const Case cases[] = {
      {"empty", ""},  // every field at its default: nothing on the wire
      {"type-and-serviceId-only", std::string("\x12\x04" "data" "\x1a\x01" "s", 9)},
  };
  for (const Case& c : cases) {
    gateway::testing::WriteFile(dir.File(c.name), c.reply);
    Sim sim({"--listen", "127.0.0.1:0", "--reply", dir.File(c.name)});
    ASSERT_FALSE(sim.address.empty()) << sim.process->Stderr();
    auto client = Connect(sim.address);
    Call call = GetDataDb(*client);
    ASSERT_TRUE(call.status.ok()) << c.name << ": " << RpcErrorText(call.status);
    EXPECT_EQ(call.reply.msg(), "") << c.name;
  }
}

TEST_F(BufferLinkTest, CompressedSimulatedBatchFailsToo) {
  Sim sim({"--listen", "127.0.0.1:0", "--records", "50", "--compress", "gzip"});
  ASSERT_FALSE(sim.address.empty()) << sim.process->Stderr();
  auto client = Connect(sim.address);
  Call call = GetDataDb(*client);
  EXPECT_EQ(call.status.error_code(), ::grpc::StatusCode::INTERNAL) << RpcErrorText(call.status);
  EXPECT_THAT(call.status.error_message(), HasSubstr("compressed (grpc-encoding \"gzip\")"));
}

TEST(BufferSimTest, RejectsBadCommandLines) {
  // A typo in a demo or test must not start a simulator that behaves otherwise.
  const std::vector<std::vector<std::string>> cases = {
      {"--status", "Unavailabel"}, {"--records", "-1"}, {"--records", "many"},
      {"--delay-ms", "soon"},      {"--payload", "/nonexistent/payload.json"},
      {"--listen"},                {"--unknown", "1"},
      {"--compress", "zstd"},      {"--reply", "/nonexistent/reply.bin"},
      {"--reply", "/dev/null", "--status", "Internal"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {BUFFER_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess sim(argv);
    EXPECT_EQ(sim.Wait(absl::Seconds(10)), 2) << ::testing::PrintToString(args);
    EXPECT_THAT(sim.Stderr(), HasSubstr("usage: buffer-sim"));
  }
}

}  // namespace
}  // namespace gateway::buffer
