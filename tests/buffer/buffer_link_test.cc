// The buffer channel against real gRPC servers of the same contract: the
// buffer simulator (a separate process) and a gRPC C++ server inside the
// test that answers as each test says, on loopback ports and Unix sockets
// chosen at run time.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/grpc/buffer.h"
#include "internal/router/routes.pb.h"
#include "tests/buffer/grpc_test_server.h"
#include "tests/buffer/vanishing_host.h"
#include "tests/testing/testing.h"

namespace gateway::buffer {
namespace {

using ::gateway::testing::Behaviour;
using ::gateway::testing::Eventually;
using ::gateway::testing::GrpcTestServer;
using ::gateway::testing::Subprocess;
using ::gateway::testing::TempDir;
using ::gateway::testing::VanishingHost;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A running buffer-sim and the address it printed.
struct Sim {
  // Waits for the simulator's first line, which names the address it really bound; with port 0 in
  // --listen there is no other way to learn the port. If no such line comes within 10 s, address
  // stays empty. Tests assert on that, or take it to mean that the machine lacks the socket type.
  explicit Sim(std::vector<std::string> args) {
    std::vector<std::string> argv = {BUFFER_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<Subprocess>(argv);
    if (process->WaitForOutput("\n", absl::Seconds(10), /*from_stdout=*/true)) {
      std::smatch match;
      // A named copy, because the match holds iterators into the string it searched.
      const std::string out = process->Stdout();
      if (std::regex_search(out, match, std::regex("^buffer-sim listening on (.*)\n"))) address = match[1];
    }
  }
  std::unique_ptr<Subprocess> process;
  std::string address;
};

// A serialized reply. The test server is given raw bytes rather than message objects, so other
// tests can hand it bytes that are no valid message.
std::string Reply(const std::string& msg) {
  routesgRPC::SendMessage reply;
  reply.set_msg(msg);
  reply.set_type("data");
  reply.set_serviceid("test");
  return reply.SerializeAsString();
}

// Channels made the way the daemon makes them, for `addr` as grpc_urls[0];
// closed at the end of the test.
class BufferLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& c : channels_) c->Close();
  }
  // ConnectToBuffer takes no address and is given it through GlobalConfig, which therefore points
  // at the fixture's configuration just for the call. The channel is remembered so that TearDown
  // can close it even when the test kept only a client.
  std::shared_ptr<Channel> Open(const std::string& addr, ChannelOptions options = {}) {
    config_.GrpcUrls = {addr};
    config::GlobalConfig = &config_;
    channels_.push_back(ConnectToBuffer(std::move(options)));
    config::GlobalConfig = nullptr;
    return channels_.back();
  }
  std::unique_ptr<IotServiceClient> Connect(const std::string& addr, ChannelOptions options = {}) {
    return NewIotServiceClient(Open(addr, std::move(options)));
  }
  config::MQTTConfig config_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

// Folds both outcomes into one string, so a single comparison checks the code and the description,
// and a failed one prints them.
std::string Text(const absl::StatusOr<SendMessage>& r) { return r.ok() ? "OK" : RpcErrorText(r.status()); }

std::string Dialing(const std::string& cause) {
  return absl::StrCat("rpc error: code = Unavailable desc = connection error: desc = \"transport: Error while dialing: ",
                      cause, "\"");
}

TEST_F(BufferLinkTest, FetchesABatchOfRecordsFromTheSimulator) {
  Sim sim({"--listen", "127.0.0.1:0", "--records", "30"});
  ASSERT_THAT(sim.address, StartsWith("127.0.0.1:")) << sim.process->Stderr();
  auto client = Connect(sim.address);
  struct Case {
    int64_t amount;
    size_t want;
  };
  // With 30 records held, 500 yields all 30 and 7 yields 7; zero and negative amounts yield an
  // empty array, not an error.
  for (const Case& c : {Case{500, 30}, Case{7, 7}, Case{0, 0}, Case{-3, 0}}) {
    absl::StatusOr<SendMessage> reply = client->GetDataDb(Amount{c.amount});
    ASSERT_TRUE(reply.ok()) << Text(reply);
    // Parsing without exceptions turns bad JSON into a discarded value, which the next check
    // reports together with the text instead of throwing.
    nlohmann::json batch = nlohmann::json::parse(reply->msg, nullptr, false);
    ASSERT_TRUE(batch.is_array()) << reply->msg;
    EXPECT_EQ(batch.size(), c.want) << "amount " << c.amount;
    EXPECT_EQ(reply->type, "data");
    EXPECT_EQ(reply->serviceId, "buffer-sim");
  }
  // The simulator is a separate process, so its log lines can show up after the replies they
  // belong to. The first and the last request are looked for.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string out = sim.process->Stdout();
        return out.find("GetDataDb amount=500 records=30\n") != std::string::npos &&
               out.find("GetDataDb amount=-3 records=0\n") != std::string::npos;
      },
      absl::Seconds(5)))
      << sim.process->Stdout();
}

TEST_F(BufferLinkTest, EveryTargetFormReachesTheService) {
  TempDir dir;
  // The simulators hold 1, 3, 2 and 4 records, so the size of a batch tells which of them a target
  // reached.
  Sim tcp({"--listen", "127.0.0.1:0", "--records", "1"});
  Sim v6({"--listen", "[::1]:0", "--records", "3"});
  Sim unix_socket({"--listen", "unix:" + dir.File("buffer.sock"), "--records", "2"});
  const std::string abstract_name = absl::StrCat("tarvo-buffer-test-", getpid());
  Sim abstract({"--listen", "unix-abstract:" + abstract_name, "--records", "4"});
  ASSERT_FALSE(tcp.address.empty());
  // The port follows the last colon; the same search works for a bracketed IPv6 address, which has
  // colons of its own.
  const std::string port = tcp.address.substr(tcp.address.rfind(':') + 1);
  struct Case {
    std::string addr;
    size_t records;
  };
  std::vector<Case> cases = {
      {tcp.address, 1},
      {":" + port, 1},  // empty host: localhost
      {"localhost:" + port, 1},
      {"dns:///127.0.0.1:" + port, 1},
      {"dns:127.0.0.1:" + port, 1},
      {"passthrough:///127.0.0.1:" + port, 1},
      {"unix:" + dir.File("buffer.sock"), 2},
      {"unix://" + dir.File("buffer.sock"), 2},
  };
  // Where abstract sockets or IPv6 are not available, the simulator printed no address, and those
  // forms are left out instead of failing the test.
  if (!abstract.address.empty()) cases.push_back({"unix-abstract:" + abstract_name, 4});
  if (!v6.address.empty()) {
    const std::string v6_port = v6.address.substr(v6.address.rfind(':') + 1);
    cases.push_back({"[::1]:" + v6_port, 3});
    cases.push_back({"dns:///[::1]:" + v6_port, 3});
  }
  for (const Case& c : cases) {
    auto client = Connect(c.addr);
    absl::StatusOr<SendMessage> reply = client->GetDataDb(Amount{500});
    ASSERT_TRUE(reply.ok()) << c.addr << ": " << Text(reply);
    EXPECT_EQ(nlohmann::json::parse(reply->msg).size(), c.records) << c.addr;
  }
}

TEST_F(BufferLinkTest, DialErrorsNameTheAddressAsADiallerDoes) {
  TempDir dir;
  // A port nothing listens on, so that the dial is refused at once.
  const int closed = gateway::testing::FreePort();
  struct Case {
    std::string addr;
    std::string want;
  };
  // The targets without a port dial 443 on the loopback interface, so these cases need nothing to
  // be listening there. The 120-character names are longer than the 108 bytes a Unix socket
  // address holds on Linux.
  const Case cases[] = {
      {absl::StrCat("127.0.0.1:", closed), Dialing(absl::StrCat("dial tcp 127.0.0.1:", closed, ": connect: connection refused"))},
      // A missing port is 443, with and without brackets and scheme.
      {"127.0.0.1", Dialing("dial tcp 127.0.0.1:443: connect: connection refused")},
      {"dns:///127.0.0.1", Dialing("dial tcp 127.0.0.1:443: connect: connection refused")},
      {"unix:" + dir.File("none.sock"), Dialing("dial unix " + dir.File("none.sock") + ": connect: no such file or directory")},
      {"unix-abstract:tarvo-none", Dialing("dial unix @tarvo-none: connect: connection refused")},
      {"127.0.0.1:99999", Dialing("dial tcp: address 99999: invalid port")},
      // Longer than a socket address holds: refused as the kernel would.
      {"unix:" + dir.File(std::string(120, 's')),
       Dialing("dial unix " + dir.File(std::string(120, 's')) + ": connect: invalid argument")},
      {"unix-abstract:" + std::string(120, 'a'), Dialing("dial unix @" + std::string(120, 'a') + ": connect: invalid argument")},
  };
  for (const Case& c : cases) {
    auto client = Connect(c.addr);
    EXPECT_EQ(Text(client->GetDataDb(Amount{500})), c.want) << c.addr;
  }
}

TEST_F(BufferLinkTest, APortBeyond65535NeverReachesAnotherPort) {
  GrpcTestServer server("127.0.0.1:0");
  server.behaviour.messages = {Reply("[]")};
  const int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));
  // Cut to 16 bits, this number would be the server's own port again: 50100 + 65536 = 115636,
  // which wraps to 50100. The server is therefore listening exactly where a wrapped port would
  // lead, and its call count must stay zero.
  auto client = Connect(absl::StrCat("127.0.0.1:", port + 65536));
  EXPECT_EQ(Text(client->GetDataDb(Amount{500})),
            Dialing(absl::StrCat("dial tcp: address ", port + 65536, ": invalid port")));
  EXPECT_EQ(server.calls(), 0);
}

TEST_F(BufferLinkTest, FailsFastWhileDownAndRecoversOnTheNextAttempt) {
  const int port = gateway::testing::FreePort();
  const std::string addr = absl::StrCat("127.0.0.1:", port);
  auto client = Connect(addr);
  EXPECT_EQ(Text(client->GetDataDb(Amount{500})),
            Dialing(absl::StrCat("dial tcp ", addr, ": connect: connection refused")));
  // Fail-fast: between attempts a call fails at once instead of waiting.
  const absl::Time before = absl::Now();
  EXPECT_EQ(client->GetDataDb(Amount{500}).status().code(), absl::StatusCode::kUnavailable);
  // The next attempt is due about a second after the failed one, so a call that waited for it
  // would take far longer than this.
  EXPECT_LT(absl::Now() - before, absl::Milliseconds(100));
  // Started on the very port that refused the first dial, so the existing channel has to recover
  // without being made anew.
  Sim sim({"--listen", addr});
  ASSERT_EQ(sim.address, addr);
  // Calls keep failing until the next attempt succeeds, hence the repetition; 10 s has room for
  // several backoff delays.
  EXPECT_TRUE(Eventually([&] { return client->GetDataDb(Amount{500}).ok(); }, absl::Seconds(10)));
}

TEST_F(BufferLinkTest, AttemptsFollowTheBackoffExactly) {
  // A service that accepts and closes at once: every attempt fails, and
  // the accept times show when each attempt began.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Listening before the client exists: the backlog holds a connection that arrives before the
  // acceptor thread runs, so the first attempt is not refused.
  ASSERT_EQ(listen(listener, 8), 0);
  // The zeroed port made bind() choose one; this reads it back for the client.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<absl::Time> accepts;
  // Only this thread writes the times and the test reads them after join(), so they need no lock.
  // Six accepts give five gaps.
  std::thread acceptor([&] {
    for (int i = 0; i < 6; ++i) {
      const int fd = accept(listener, nullptr, nullptr);
      accepts.push_back(absl::Now());
      close(fd);
    }
  });
  auto client = Connect(absl::StrCat("127.0.0.1:", ntohs(addr.sin_port)));
  // The only call of the test. It waits for the first attempt; the five that follow are made by
  // the channel itself, without further calls.
  const absl::StatusOr<SendMessage> first = client->GetDataDb(Amount{500});
  // What follows the prefix is left open, since a closed connection can be seen as an end of
  // stream or as a reset.
  EXPECT_THAT(Text(first), HasSubstr("connection error: desc = \"error reading server preface: "));
  acceptor.join();
  close(listener);
  // 1 s exactly, then 1.6, 2.56, 4.1, 6.55 s, each within 20 %.
  double unjittered = 1.0;
  for (size_t i = 1; i < accepts.size(); ++i) {
    const double gap = absl::ToDoubleSeconds(accepts[i] - accepts[i - 1]);
    // The first gap has no jitter. For the second, 1.6 s within 20 % is 1.28 to 1.92 s, and with
    // the margins below anything from 1.23 to 2.17 s passes. The upper margin is the wider one,
    // because a busy machine makes an accept late far more easily than early.
    const double low = i == 1 ? 1.0 : unjittered * 0.8, high = i == 1 ? 1.0 : unjittered * 1.2;
    EXPECT_GE(gap, low - 0.05) << "gap " << i;
    EXPECT_LE(gap, high + 0.25) << "gap " << i;
    unjittered *= 1.6;
  }
}

// A host gone from its network answers a dial with "no route" (at once,
// or after the ARP timeout); the backoff alone would then leave up to
// 144 s between attempts, and a host that is back would wait that long.
TEST_F(BufferLinkTest, AHostWithNoRouteIsTriedAgainWithinTheUnreachableRetry) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  // Before any thread starts, so that the loop's sockets are in it too: a
  // namespace with no route anywhere.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  std::mutex mu;
  std::vector<absl::Time> attempts;  // every attempt's start but the first
  ChannelOptions options;
  options.unreachable_retry = absl::Seconds(2);
  // Doubles as a probe: the moments at which the channel asks for jitter are the attempt times
  // wanted here, and the zero it returns makes the delays exact. The lock is there because the
  // channel may ask from a thread of its own.
  options.jitter = [&] {
    std::lock_guard<std::mutex> lock(mu);
    attempts.push_back(absl::Now());
    return 0.0;
  };
  auto client = Connect("10.255.255.1:50100", options);
  EXPECT_EQ(Text(client->GetDataDb(Amount{500})),
            Dialing("dial tcp 10.255.255.1:50100: connect: network is unreachable"));
  // Unjittered the delays are 1, 1.6, 2.56, 4.1 s: from the third on the
  // retry bound holds them.
  absl::SleepFor(absl::Seconds(9));
  std::lock_guard<std::mutex> lock(mu);
  // Attempts fall at about 0, 1, 2.6, 4.6, 6.6 and 8.6 s. The first is not recorded, so 9 s give
  // about five entries; asking for four leaves room for a slow machine.
  ASSERT_GE(attempts.size(), 4u);
  for (size_t i = 1; i < attempts.size(); ++i) {
    const double gap = absl::ToDoubleSeconds(attempts[i] - attempts[i - 1]);
    // The first entry is the second attempt, so gap 1 is the second delay, 1.6 s. The later
    // delays, 2.56 s and 4.1 s by the backoff, are held to unreachable_retry, 2 s.
    EXPECT_GE(gap, i == 1 ? 1.55 : 1.95) << "gap " << i;
    EXPECT_LE(gap, i == 1 ? 1.85 : 2.25) << "gap " << i;
  }
}

TEST_F(BufferLinkTest, RepliesUpToFourMebibytesArriveWholeLargerOnesAreResourceExhausted) {
  GrpcTestServer near("127.0.0.1:0"), big("127.0.0.1:0");
  // The 64 bytes leave room for the two short fields and the field headers, so the serialized
  // message as a whole stays just within the limit; the assertion below makes sure of it.
  const std::string near_limit = Reply(std::string(kMaxReceiveMessageBytes - 64, 'x'));
  ASSERT_LE(near_limit.size(), kMaxReceiveMessageBytes);
  near.behaviour.messages = {near_limit};
  // 5,000,000 bytes, beyond the 4,194,304 of four mebibytes.
  big.behaviour.messages = {Reply(std::string(5 * 1000 * 1000, 'x'))};
  auto near_client = Connect(near.address());
  absl::StatusOr<SendMessage> ok = near_client->GetDataDb(Amount{500});
  ASSERT_TRUE(ok.ok()) << Text(ok);
  EXPECT_EQ(ok->msg.size(), kMaxReceiveMessageBytes - 64);
  auto big_client = Connect(big.address());
  for (int i = 0; i < 2; ++i) {  // the channel stays usable after the failure
    EXPECT_THAT(Text(big_client->GetDataDb(Amount{500})),
                StartsWith("rpc error: code = ResourceExhausted desc = Received message larger than max ("));
  }
  // Both calls reached the service, so the second failure is not one the channel made up after the
  // first.
  EXPECT_EQ(big.calls(), 2);
}

TEST_F(BufferLinkTest, TheRequestIsAmountOnTheGetDataDbPath) {
  GrpcTestServer server("127.0.0.1:0");
  server.behaviour.messages = {Reply("[]")};
  auto client = Connect(server.address());
  ASSERT_TRUE(client->GetDataDb(Amount{500}).ok());
  EXPECT_EQ(server.last_method(), "/routesgRPC.iotService/GetDataDb");
  // Compares the raw bytes rather than a parsed message, so the field number and the encoding are
  // pinned as well as the value.
  EXPECT_EQ(server.last_request(), std::string("\x08\xF4\x03", 3));
}

TEST_F(BufferLinkTest, EveryStatusCodeAndDescriptionArriveAsTheServiceSentThem) {
  GrpcTestServer server("127.0.0.1:0");
  auto client = Connect(server.address());
  // Indexed by the numeric status code, so the order must stay that of grpc::StatusCode: names[0]
  // is OK, names[14] Unavailable and names[16] Unauthenticated.
  const char* names[] = {"OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
                         "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
                         "Aborted", "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss",
                         "Unauthenticated"};
  // Starts at 1 because OK carries no error text to compare.
  for (int code = 1; code <= 16; ++code) {
    // Texts that need percent-encoding on the wire, and one that reads like
    // a dial failure of ours: passed on untouched.
    const std::string description =
        code == 14 ? "connection error: desc = \"transport: Error while dialing: dial tcp 1.2.3.4:5: i/o timeout\""
                   : absl::StrCat("service says: 100% ", names[code], " \xc3\xa4");
    // Swapped between calls only: GetDataDb has returned by then, so no call is in progress. All
    // sixteen run on one channel, which shows that an error status leaves it usable.
    server.behaviour = Behaviour{{}, ::grpc::Status(static_cast<::grpc::StatusCode>(code), description)};
    EXPECT_EQ(Text(client->GetDataDb(Amount{500})),
              absl::StrCat("rpc error: code = ", names[code], " desc = ", description));
  }
}

TEST_F(BufferLinkTest, RepliesThatBreakTheUnaryRulesFailWithInternal) {
  // Long and repetitive, so that it shrinks when compressed; gRPC sends a message uncompressed
  // when compression would not make it smaller.
  const std::string records = Reply(std::string(4000, 'r'));
  struct Case {
    std::string name;
    Behaviour behaviour;
    std::string want;
  };
  const std::string kUnmarshal = "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: ";
  // A unary call succeeds only with an OK status and exactly one readable message. Each case ends
  // with OK and breaks the other half of the rule in one way.
  const Case cases[] = {
      {"OK without a message", Behaviour{{}, ::grpc::Status::OK},
       "rpc error: code = Internal desc = grpc: the service ended the call with OK but without a reply message"},
      {"two messages", Behaviour{{Reply("[]"), Reply("[]")}, ::grpc::Status::OK},
       "rpc error: code = Internal desc = grpc: the service sent a second message on a unary call"},
      {"gzip", Behaviour{{records}, ::grpc::Status::OK, GRPC_COMPRESS_GZIP},
       kUnmarshal + "the message is compressed (grpc-encoding \"gzip\") and the connection has no decompressor"},
      {"deflate", Behaviour{{records}, ::grpc::Status::OK, GRPC_COMPRESS_DEFLATE},
       kUnmarshal + "the message is compressed (grpc-encoding \"deflate\") and the connection has no decompressor"},
      {"garbage", Behaviour{{std::string("\xff\xff\xff")}, ::grpc::Status::OK},
       kUnmarshal + "invalid wire-format data at byte 0"},
      {"type", Behaviour{{std::string("\x12\x02\xc3\x28\x0a\x02[]", 8)}, ::grpc::Status::OK},
       kUnmarshal + "field routesgRPC.SendMessage.type contains invalid UTF-8"},
  };
  for (const Case& c : cases) {
    // A new server and channel for each case, so one broken reply cannot colour the result of the
    // next.
    GrpcTestServer server("127.0.0.1:0");
    server.behaviour = c.behaviour;
    auto client = Connect(server.address());
    EXPECT_EQ(Text(client->GetDataDb(Amount{500})), c.want) << c.name;
    // The call ended; later calls on the same channel go on.
    server.behaviour = Behaviour{{Reply("[1]")}, ::grpc::Status::OK};
    absl::StatusOr<SendMessage> next = client->GetDataDb(Amount{500});
    ASSERT_TRUE(next.ok()) << c.name << ": " << Text(next);
    EXPECT_EQ(next->msg, "[1]");
  }
}

TEST_F(BufferLinkTest, ManyCallsAtOnceShareOneConnection) {
  GrpcTestServer server("127.0.0.1:0");
  // Each reply is held back for 200 ms so that the calls overlap; answered at once, they might run
  // one after another.
  server.behaviour = Behaviour{{Reply("[]")}, ::grpc::Status::OK, GRPC_COMPRESS_NONE, absl::Milliseconds(200)};
  auto client = Connect(server.address());
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  // A success adds 1 and a failure 0. The counter is atomic because the threads finish at nearly
  // the same time, and all of them use the one client.
  for (int i = 0; i < 20; ++i) calls.emplace_back([&] { ok += client->GetDataDb(Amount{500}).ok(); });
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(BufferLinkTest, ProxyVariablesAreIgnored) {
  Sim sim({"--listen", "127.0.0.1:0", "--records", "2"});
  ASSERT_FALSE(sim.address.empty());
  // Nothing listens at this proxy address, so a channel that followed any of the variables would
  // fail to connect.
  const std::string proxy = absl::StrCat("http://127.0.0.1:", gateway::testing::FreePort());
  const char* kVariables[] = {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
  for (const char* name : kVariables) setenv(name, proxy.c_str(), 1);
  auto client = Connect(sim.address);
  absl::StatusOr<SendMessage> reply = client->GetDataDb(Amount{500});
  // Removed only after the call, since the connection may be made as late as that, and before the
  // assertion, which on failure would leave the test with the variables still set for later ones.
  for (const char* name : kVariables) unsetenv(name);
  ASSERT_TRUE(reply.ok()) << Text(reply);
}

TEST_F(BufferLinkTest, GoesIdleWithoutCallsAndConnectsAgainOnTheNext) {
  Sim sim({"--listen", "127.0.0.1:0", "--records", "1"});
  ChannelOptions options;
  options.idle_timeout = absl::Seconds(1);
  auto channel = Open(sim.address, options);
  auto client = NewIotServiceClient(channel);
  ASSERT_TRUE(client->GetDataDb(Amount{1}).ok());
  // Read right after the reply, when the idle second has hardly begun.
  EXPECT_EQ(channel->state(), Channel::State::kReady);
  EXPECT_TRUE(Eventually([&] { return channel->state() == Channel::State::kIdle; }, absl::Seconds(5)));
  // An idle channel is not a failed one: the call has to open a new connection and succeed, not
  // fail fast.
  EXPECT_TRUE(client->GetDataDb(Amount{1}).ok());
}

// CPU time of the whole process so far.
absl::Duration ProcessCpu() {
  rusage usage{};
  // Covers every thread of the process, so a busy loop on the channel's own thread is counted too,
  // and so is the work of a test server running inside the test.
  getrusage(RUSAGE_SELF, &usage);
  return absl::DurationFromTimeval(usage.ru_utime) + absl::DurationFromTimeval(usage.ru_stime);
}

// A call still open when the idle time is up keeps the connection, and
// the channel waits for it without using the CPU; the idle time then runs
// from the end of that call.
TEST_F(BufferLinkTest, ACallLongerThanTheIdleTimeKeepsTheConnectionWithoutSpinning) {
  GrpcTestServer server("127.0.0.1:0");
  // The call lasts 2 s, ten times the idle time set below, so that time is long over while the
  // call is still open.
  server.behaviour = Behaviour{{Reply("[]")}, ::grpc::Status::OK, GRPC_COMPRESS_NONE, absl::Seconds(2)};
  ChannelOptions options;
  options.idle_timeout = absl::Milliseconds(200);
  auto channel = Open(server.address(), options);
  auto client = NewIotServiceClient(channel);
  const absl::Duration cpu_before = ProcessCpu();
  const absl::Time before = absl::Now();
  ASSERT_TRUE(client->GetDataDb(Amount{1}).ok());
  const absl::Duration cpu = ProcessCpu() - cpu_before;
  const absl::Duration wall = absl::Now() - before;
  // A thread spinning through the call would use about as much CPU time as wall time, 2 s; the
  // limit is a quarter of it, about 0.5 s.
  EXPECT_LT(cpu, wall / 4) << "CPU " << cpu << " over " << wall;
  // Idle time counted from the start of the call would have run out long ago and left the channel
  // idle here.
  EXPECT_EQ(channel->state(), Channel::State::kReady);
  EXPECT_TRUE(Eventually([&] { return channel->state() == Channel::State::kIdle; }, absl::Seconds(5)));
}

// A host that vanishes with a call on its connection, for longer than the
// user timeout, the attempt timeout and the backoff delays involved, and
// comes back: the waiting call fails, the channel reconnects by itself.
// The timers are shortened for the test; the daemon's own figures are
// covered by the daemon test.
TEST_F(BufferLinkTest, AVanishedHostFailsTheWaitingCallAndIsReachedAgainWhenBack) {
  GrpcTestServer server("127.0.0.1:0");
  server.behaviour.messages = {Reply("[]")};
  const int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));
  VanishingHost host(port);
  ChannelOptions options;
  options.user_timeout = absl::Seconds(2);
  options.connect_timeout = absl::Seconds(3);
  options.dial_timeout = absl::Seconds(3);
  // Dials the host's port, not the server's own, so that the connection is one that Vanish()
  // affects.
  auto client = Connect(absl::StrCat("127.0.0.1:", host.port()), options);
  // Opens the connection first, so the loss below hits an established connection and not a dial.
  ASSERT_TRUE(client->GetDataDb(Amount{500}).ok());

  host.Vanish();
  const absl::Time vanished = absl::Now();
  absl::StatusOr<SendMessage> lost = client->GetDataDb(Amount{500});
  EXPECT_EQ(lost.status().code(), absl::StatusCode::kUnavailable) << Text(lost);
  // This failure belongs to the open connection, after its 2 s user timeout; a failed dial reads
  // "i/o timeout", which the next check looks for.
  EXPECT_THAT(Text(lost), HasSubstr("connection timed out"));
  EXPECT_LT(absl::Now() - vanished, absl::Seconds(10));
  // Meanwhile: attempts time out (nothing answers a SYN) and calls fail.
  EXPECT_TRUE(Eventually([&] { return Text(client->GetDataDb(Amount{500})).find("i/o timeout") != std::string::npos; },
                         absl::Seconds(10)));
  // Stretches the absence to 15 s in all, counting the time the checks above have already taken,
  // so that several attempts have failed before the host returns.
  absl::SleepFor(absl::Seconds(15) - (absl::Now() - vanished));
  host.ComeBack();
  const absl::Time back = absl::Now();
  EXPECT_TRUE(Eventually([&] { return client->GetDataDb(Amount{500}).ok(); }, absl::Seconds(15)));
  // The stricter of the two limits. It leaves time for an attempt or a backoff delay that was
  // under way when the host came back to run out first.
  EXPECT_LT(absl::Now() - back, absl::Seconds(8));
}

TEST(BufferSimTest, RejectsBadCommandLines) {
  // The mistakes are of different kinds: a misspelt status code, numbers that are negative or no
  // numbers, files that do not exist, an option without its value, an unknown option and an
  // unsupported compression.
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
    // The time limit matters here: a simulator that accepted its arguments would go on serving,
    // and the check then fails instead of hanging. Standard error is read only after this wait,
    // when a rejected command line has already ended the process.
    EXPECT_EQ(sim.Wait(absl::Seconds(10)), 2) << ::testing::PrintToString(args);
    EXPECT_THAT(sim.Stderr(), HasSubstr("usage: buffer-sim"));
  }
}

}  // namespace
}  // namespace gateway::buffer
