// A first connect that fails names the transport's cause after "network
// Error : ", against real peers: mosquitto's TLS listeners, closed ports, a
// listener whose queue is full, one that never answers CONNECT, and small
// HTTP servers that refuse a WebSocket upgrade or a proxy CONNECT.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/mqtt/mqtt_handler.h"
#include "internal/utils/logger/logger.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Mosquitto;
using testing::MosquittoOptions;

struct FatalExit : std::runtime_error {
  FatalExit() : std::runtime_error("fatal") {}
};

// Keeps the last fatal line.
class LastFatal : public logger::Hook {
 public:
  bool Wants(logger::Level level) const override { return level == logger::Level::kFatal; }
  absl::Status Fire(const logger::Entry& entry) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = entry.message;
    return absl::OkStatus();
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

int Listen(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("listen");
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Answers every request head on 127.0.0.1 with one fixed HTTP answer.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(std::string answer) : answer_(std::move(answer)), fd_(Listen(8)) {
    thread_ = std::thread([this] {
      for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
        (void)!::write(client, answer_.data(), answer_.size());
        ::close(client);
      }
    });
  }
  ~FixedAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return PortOf(fd_); }

 private:
  const std::string answer_;
  const int fd_;
  std::thread thread_;
};

TEST(ConnectFailureTest, TheCauseFollowsNetworkError) {
  MosquittoOptions options;
  options.tls = true;
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  const int closed = testing::FreePort();
  // A listener whose accept queue is full drops every further SYN: the
  // dial runs into its timeout.
  const int full = Listen(0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in full_addr{};
  full_addr.sin_family = AF_INET;
  full_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  full_addr.sin_port = htons(PortOf(full));
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&full_addr), sizeof(full_addr)), 0);
  // A listener that takes the connection and never answers CONNECT.
  const int silent = Listen(8);
  FixedAnswerServer not_found("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  FixedAnswerServer forbidding_proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");

  const std::string ca = broker.ca_file();
  const std::string prefix = "Error connecting to MQTT broker: network Error : ";
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string cause;  // a regular expression
  } cases[] = {
      {absl::StrCat("tcp://127.0.0.1:", closed), {},
       absl::StrCat("dial tcp 127.0.0.1:", closed, ": connect: connection refused")},
      // A lookup that fails is tested in transport_test, in a network
      // namespace of its own with an empty resolver: a name given here
      // would reach the machine's DNS.
      {absl::StrCat("tcp://127.0.0.1:", PortOf(full)), {},
       absl::StrCat("dial tcp 127.0.0.1:", PortOf(full), ": i/o timeout")},
      {absl::StrCat("tcp://127.0.0.1:", PortOf(silent)), {},
       "connect timeout: the broker sent no CONNACK within 5 s"},
      {absl::StrCat("mqtts://localhost:", broker.tls_port()), {},
       // The listener sends its CA along, which makes it a self-signed chain.
       "tls: certificate verify failed: (unable to get local issuer certificate|"
       "self-signed certificate in certificate chain)"},
      {absl::StrCat("mqtts://localhost:", broker.tls_wrong_host_port()), {{"SSL_CERT_FILE", ca}},
       "tls: certificate verify failed: hostname mismatch"},
      {absl::StrCat("mqtts://127.0.0.1:", broker.tcp_port()), {{"SSL_CERT_FILE", ca}},
       "tls: .+"},  // mosquitto drops the session when the handshake reaches it
      {absl::StrCat("ws://127.0.0.1:", not_found.port()), {},
       "websocket handshake refused: HTTP 404 Not Found"},
      {absl::StrCat("ws://127.0.0.1:", not_found.port()),
       {{"http_proxy", absl::StrCat("http://127.0.0.1:", forbidding_proxy.port())}},
       absl::StrCat("proxy 127.0.0.1:", forbidding_proxy.port(), " refused CONNECT: HTTP 403 Forbidden")},
      {absl::StrCat("ws://127.0.0.1:", not_found.port()),
       {{"http_proxy", absl::StrCat("http://127.0.0.1:", closed)}},
       absl::StrCat("proxy 127.0.0.1:", closed, ": dial tcp 127.0.0.1:", closed,
                    ": connect: connection refused")},
  };

  config::MQTTConfig config;
  config::GlobalConfig = &config;
  auto fatal = std::make_shared<LastFatal>();
  logger::Log.AddHook(fatal);
  logger::Log.SetExit([](int) { throw FatalExit(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    config.BrokerURL = c.url;
    MqttHandler handler;
    EXPECT_THROW(handler.BuildMQTTConn(), FatalExit);
    EXPECT_THAT(fatal->Get(), MatchesRegex(prefix + c.cause));
    // No raw OpenSSL error stack.
    EXPECT_THAT(fatal->Get(), ::testing::Not(HasSubstr(":error:")));
    for (const auto& [name, value] : c.env) ::unsetenv(name.c_str());
  }
  ::close(filler);
  ::close(full);
  ::close(silent);
}

}  // namespace
}  // namespace gateway::broker
