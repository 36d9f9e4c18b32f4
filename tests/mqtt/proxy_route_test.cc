// Which broker connections take a proxy from the environment, against a
// real mosquitto: only WebSocket ones, through a small HTTP CONNECT proxy
// run by the test, and not for hosts named in no_proxy. TCP, TLS and the
// Unix socket connect directly even with every proxy variable set.
#include <netinet/in.h>
#include <poll.h>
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
#include "absl/strings/str_split.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/mqtt/mqtt_handler.h"
#include "internal/utils/logger/logger.h"
#include "tests/mqtt/broker_test_util.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using testing::Eventually;
using testing::Mosquitto;
using testing::MosquittoOptions;
using testing::Subprocess;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY",
                                           "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

struct FatalExit : std::runtime_error {
  FatalExit() : std::runtime_error("fatal") {}
};

// Sets proxy variables for one scope and clears all of them afterwards.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::map<std::string, std::string>& vars) {
    Clear();
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnv() { Clear(); }
  static void Clear() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }
};

// A subscriber to "#" that prints "<topic> <payload>".
class Subscriber {
 public:
  Subscriber(int port, const std::string& id)
      : process_({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                  "#", "-q", "1", "-i", id, "-F", "%t %p"}) {}
  bool WaitFor(const std::string& line) {
    return Eventually(
        [&] {
          for (auto l : absl::StrSplit(process_.Stdout(), '\n')) {
            if (l == line) return true;
          }
          return false;
        },
        absl::Seconds(10));
  }

 private:
  Subprocess process_;
};

// A minimal HTTP CONNECT proxy on 127.0.0.1 that notes each request line
// and splices the connection to the host and port it names.
class ConnectProxy {
 public:
  ConnectProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("proxy listen");
    }
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    for (int fd : fds_) ::close(fd);
  }
  std::string url() const { return absl::StrCat("http://127.0.0.1:", port_); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(client);
      threads_.emplace_back([this, client] { Serve(client); });
    }
  }
  void Serve(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
    const std::string line = head.substr(0, head.find("\r\n"));
    std::vector<std::string> parts = absl::StrSplit(line, ' ');
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(line);
    }
    if (parts.size() < 2 || parts[0] != "CONNECT") return;
    const std::string target = parts[1];
    const int port = std::stoi(target.substr(target.rfind(':') + 1));
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      const std::string refused = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!::write(client, refused.data(), refused.size());
      ::close(upstream);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(upstream);
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    std::thread down([client, upstream] { Pipe(upstream, client); });
    Pipe(client, upstream);
    down.join();
  }
  static void Pipe(int from, int to) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(from, buffer, sizeof(buffer))) > 0) {
      if (::send(to, buffer, n, MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> fds_;
  std::thread accept_thread_;
  std::vector<std::thread> threads_;  // guarded by mu_ until accept_thread_ ends
};

class ProxyRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::GlobalConfig = &config_;
    config_.QoS = 1;
    capture_ = std::make_shared<Capture>();
    logger::Log.AddHook(capture_);
    logger::Log.SetExit([](int) { throw FatalExit(); });
  }
  void TearDown() override {
    ProxyEnv::Clear();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Connects to `url` and publishes one message on `topic`; "" on success,
  // otherwise the log.
  std::string ConnectAndPublish(const std::string& url, const std::string& topic) {
    config_.BrokerURL = url;
    MqttHandler handler;
    try {
      handler.BuildMQTTConn();
    } catch (const FatalExit&) {
      return capture_->Text();
    }
    handler.SendMessageToMQTT(RawJSON{"[]"}, topic, nullptr);
    handler.CloseMQTTConn();
    return "";
  }

  config::MQTTConfig config_;
  std::shared_ptr<Capture> capture_;
};

// Plant networks set proxy variables for other traffic; a broker reached
// over TCP, TLS or a Unix socket must not be sent to the proxy (here a
// closed port, where every proxied connect fails).
TEST_F(ProxyRouteTest, ProxyVariablesReachNeitherTcpNorTlsNorUnixSockets) {
  MosquittoOptions options;
  options.tls = true;
  options.unix_socket = true;
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ::setenv("SSL_CERT_FILE", broker.ca_file().c_str(), 1);
  Subscriber sub(broker.tcp_port(), "sub-proxy-env");
  ASSERT_TRUE(broker.WaitForLog("sub-proxy-env 1 #", absl::Seconds(5))) << broker.Log();

  const std::string closed = absl::StrCat("http://127.0.0.1:", testing::FreePort());
  const std::string urls[] = {
      absl::StrCat("tcp://127.0.0.1:", broker.tcp_port()),
      absl::StrCat("mqtts://localhost:", broker.tls_port()),
      "unix://" + broker.unix_path(),
  };
  const std::map<std::string, std::string> envs[] = {
      {{"http_proxy", closed}, {"https_proxy", closed}},
      {{"HTTP_PROXY", closed}, {"HTTPS_PROXY", closed}},
      {{"http_proxy", closed}, {"https_proxy", closed}, {"no_proxy", "other.example"}},
  };
  int n = 0;
  for (const auto& env : envs) {
    ProxyEnv scoped(env);
    for (const std::string& url : urls) {
      const std::string topic = absl::StrCat("direct/", n++);
      SCOPED_TRACE(url + " with " + absl::StrJoin(env, ", ", absl::PairFormatter("=")));
      EXPECT_EQ(ConnectAndPublish(url, topic), "");
      EXPECT_TRUE(sub.WaitFor(topic + " []"));
    }
  }
}

// mosquitto 2.0 binds WebSocket listeners to every interface, so this broker
// lives in a network namespace of its own (root only).
TEST_F(ProxyRouteTest, WebSocketTakesItsProxyUnlessNoProxyNamesTheHost) {
  if (::geteuid() != 0 || std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs a private network namespace (root)";
  }
  MosquittoOptions options;
  options.websocket = true;
  options.websocket_tls = true;
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.tcp_port(), "sub-proxy-ws");
  ASSERT_TRUE(broker.WaitForLog("sub-proxy-ws 1 #", absl::Seconds(5))) << broker.Log();
  ConnectProxy proxy;
  const std::string url = absl::StrCat("ws://127.0.0.1:", broker.websocket_port());
  const std::string request = absl::StrCat("CONNECT 127.0.0.1:", broker.websocket_port(), " HTTP/1.1");

  struct Case {
    std::map<std::string, std::string> env;
    bool through_proxy;
  } cases[] = {
      {{{"http_proxy", proxy.url()}}, true},
      {{{"HTTP_PROXY", proxy.url() + "/"}}, true},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "example.com,localhost"}}, true},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "example.com, 127.0.0.1"}}, false},
      {{{"http_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.0/8"}}, false},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "*"}}, false},
      // wss would take https_proxy; ws does not.
      {{{"https_proxy", proxy.url()}}, false},
  };
  // wss through its own variable, past no_proxy entries that do not match,
  // and direct for one that does; verified against the test CA all along.
  const std::string wss_url = absl::StrCat("wss://localhost:", broker.websocket_tls_port());
  const std::string wss_request = absl::StrCat("CONNECT localhost:", broker.websocket_tls_port(), " HTTP/1.1");
  const std::string ca = broker.ca_file();
  struct WssCase {
    std::map<std::string, std::string> env;
    bool through_proxy;
  } wss_cases[] = {
      {{{"https_proxy", proxy.url()}, {"SSL_CERT_FILE", ca}}, true},
      {{{"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}, {"SSL_CERT_FILE", ca}}, true},
      {{{"https_proxy", proxy.url()}, {"no_proxy", "localhost"}, {"SSL_CERT_FILE", ca}}, false},
      {{{"http_proxy", proxy.url()}, {"SSL_CERT_FILE", ca}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    ProxyEnv scoped(c.env);
    SCOPED_TRACE(absl::StrJoin(c.env, ", ", absl::PairFormatter("=")));
    const size_t before = proxy.Requests().size();
    const std::string topic = absl::StrCat("ws/", n++);
    EXPECT_EQ(ConnectAndPublish(url, topic), "");
    EXPECT_TRUE(sub.WaitFor(topic + " []"));
    const std::vector<std::string> requests = proxy.Requests();
    if (c.through_proxy) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back(), request);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
  }
  for (const WssCase& c : wss_cases) {
    ProxyEnv scoped(c.env);
    SCOPED_TRACE(absl::StrJoin(c.env, ", ", absl::PairFormatter("=")));
    const size_t before = proxy.Requests().size();
    const std::string topic = absl::StrCat("wss/", n++);
    EXPECT_EQ(ConnectAndPublish(wss_url, topic), "");
    EXPECT_TRUE(sub.WaitFor(topic + " []"));
    const std::vector<std::string> requests = proxy.Requests();
    if (c.through_proxy) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back(), wss_request);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
    ::unsetenv("SSL_CERT_FILE");
  }
}

// A WebSocket proxy that cannot be used ends the start with its cause.
TEST_F(ProxyRouteTest, AnUnusableWebSocketProxyIsNamedWithoutItsCredentials) {
  ProxyEnv scoped(std::map<std::string, std::string>{{"http_proxy", "socks5://user:secret@127.0.0.1:1080"}});
  const std::string log = ConnectAndPublish("ws://127.0.0.1:1", "t");
  EXPECT_THAT(log, HasSubstr("fatal: Error connecting to MQTT broker: network Error : http_proxy: "
                             "proxy scheme \"socks5\" is not supported"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace gateway::broker
