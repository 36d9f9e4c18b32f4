/*
 * Checks DirectTunnel end to end over real sockets: the instant answer, the relay to TCP and Unix
 * targets, the refusal of foreign peers and other requests, and the text of dial failures.
 * EchoServer plays the broker on its own thread and counts connections; Exchange plays the client
 * and runs one whole conversation. The tests judge by the bytes that come back, by last_error and
 * by the broker's count.
 */
#include "internal/handler/mqtt/direct_tunnel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

// Must equal the tunnel's own answer byte for byte, since results are compared whole.
constexpr char kAnswer[] = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr char kRequest[] = "CONNECT anywhere.example:1 HTTP/1.1\r\nHost: anywhere.example:1\r\n\r\n";

// Echoes each connection on a Unix socket or a loopback TCP port.
class EchoServer {
 public:
  explicit EchoServer(const std::string& unix_path = "") {
    if (unix_path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // addr is zeroed and the copy stops one byte short, so the path stays terminated.
      std::strncpy(addr.sun_path, unix_path.c_str(), sizeof(addr.sun_path) - 1);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      // Serves one connection at a time. The loop ends when accept fails, which the destructor
      // brings about by shutting the listening socket down before it joins.
      for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(conn)) {
        ++accepted_;
        char buffer[256];
        for (ssize_t n; (n = ::read(conn, buffer, sizeof(buffer))) > 0;) (void)!::write(conn, buffer, n);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Sends `data`, then gives all that comes back before the tunnel closes.
std::string Exchange(int port, const std::string& data) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return "no connect";
  (void)!::write(fd, data.data(), data.size());
  ::shutdown(fd, SHUT_WR);
  // The half-close above is what lets this loop end: end of input travels through the tunnel to
  // the echo server, which then closes, and that close travels back here.
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) got.append(buffer, n);
  ::close(fd);
  return got;
}

TEST(DirectTunnelTest, AnswersAtOnceThenRelaysToItsOneTarget) {
  testing::TempDir dir;
  EchoServer tcp;
  EchoServer unix_socket(dir.File("broker.sock"));
  const DirectTunnel::Target targets[] = {{"127.0.0.1", tcp.port(), ""},
                                          {"", 0, dir.File("broker.sock")}};
  for (const DirectTunnel::Target& target : targets) {
    auto tunnel = DirectTunnel::Start(target);
    ASSERT_TRUE(tunnel.ok()) << tunnel.status();
    EXPECT_EQ((*tunnel)->proxy(), "127.0.0.1:" + std::to_string((*tunnel)->port()));
    // Whatever the request names, the bytes after its head reach the target.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Exchange((*tunnel)->port(), std::string(kRequest) + "ping"), std::string(kAnswer) + "ping");
    }
    EXPECT_EQ((*tunnel)->last_error(), "");
  }
  // Two targets with two exchanges each give 2 * 2 = 4, so each exchange had a target connection
  // of its own.
  EXPECT_EQ(tcp.accepted() + unix_socket.accepted(), 4);
}

TEST(DirectTunnelTest, RefusesConnectionsFromOtherProcessesAndOtherRequests) {
  EchoServer tcp;
  auto tunnel = DirectTunnel::Start({"127.0.0.1", tcp.port(), ""});
  ASSERT_TRUE(tunnel.ok());
  const int port = (*tunnel)->port();
  const pid_t child = ::fork();
  // The child's socket is not among the parent's descriptors, so the tunnel should drop it without
  // the answer; an empty result becomes exit code 0. _exit skips the exit handlers copied from the
  // parent.
  if (child == 0) ::_exit(Exchange(port, std::string(kRequest) + "ping").empty() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a foreign peer got through";
  // Not a CONNECT request: closed after the answer, nothing reaches the target.
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\nping"), kAnswer);
  EXPECT_EQ(tcp.accepted(), 0);
}

TEST(DirectTunnelTest, FailedDialClosesTheConnectionAndSaysWhy) {
  testing::TempDir dir;
  const int closed = testing::FreePort();
  struct Case {
    DirectTunnel::Target target;
    std::string error;
  } cases[] = {
      {{"127.0.0.1", closed, ""},
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {{"no-such-host.invalid", 1883, ""}, "dial tcp no-such-host.invalid:1883: lookup no-such-host.invalid: "},
      {{"", 0, dir.File("absent.sock")},
       "dial unix " + dir.File("absent.sock") + ": connect: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto tunnel = DirectTunnel::Start(c.target);
    ASSERT_TRUE(tunnel.ok());
    // The answer arrives even though the dial fails, because it is sent before the target is
    // tried.
    EXPECT_EQ(Exchange((*tunnel)->port(), std::string(kRequest) + "ping"), kAnswer);
    // Only the start is compared, because the resolver's wording after the lookup prefix may
    // differ between systems.
    EXPECT_EQ((*tunnel)->last_error().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace gateway::broker
