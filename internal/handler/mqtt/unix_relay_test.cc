/*
 * Runs a real relay against a small echo server on a Unix socket in a temporary directory.
 * ConnectTcp plays the client and PingOver sends "ping", half-closes and reads until the far end
 * closes, so an empty result means nothing was relayed back. The tests cover a connection from
 * this process, one from a forked child and a missing socket file.
 */
#include "internal/handler/mqtt/unix_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

// A Unix socket server that echoes one connection at a time and counts them.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct keeps the path
    // NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Started after listen, so a client can connect as soon as the constructor returns, even
    // before the thread reaches accept.
    thread_ = std::thread([this] {
      while (true) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        // The thread's only way out; the destructor shuts the listener down to make accept fail,
        // then joins.
        if (conn < 0) return;
        ++accepted_;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(conn, buffer, sizeof(buffer))) > 0) (void)!::write(conn, buffer, n);
        ::close(conn);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

int ConnectTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends "ping" and gives what comes back before the far end closes.
std::string PingOver(int fd) {
  (void)!::write(fd, "ping", 4);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) got.append(buffer, n);
  ::close(fd);
  return got;
}

TEST(UnixSocketRelayTest, RelaysThisProcessToTheSocket) {
  testing::TempDir dir;
  EchoServer server(dir.File("broker.sock"));
  // Declared after `server`, so it is destroyed first. That closes its Unix connections and ends
  // any read the server is still blocked in, which the server's join needs.
  auto relay = UnixSocketRelay::Start(dir.File("broker.sock"));
  ASSERT_TRUE(relay.ok()) << relay.status();
  EXPECT_EQ((*relay)->uri(), "tcp://127.0.0.1:" + std::to_string((*relay)->port()));
  for (int i = 0; i < 2; ++i) {
    const int fd = ConnectTcp((*relay)->port());
    ASSERT_GE(fd, 0);
    // The half close has to cross the relay too: the server reads end of stream only when it is
    // passed on, and its own close then travels back to end PingOver's read.
    EXPECT_EQ(PingOver(fd), "ping");
  }
  EXPECT_EQ((*relay)->last_error(), "");
}

TEST(UnixSocketRelayTest, RefusesConnectionsFromOtherProcesses) {
  testing::TempDir dir;
  EchoServer server(dir.File("broker.sock"));
  auto relay = UnixSocketRelay::Start(dir.File("broker.sock"));
  ASSERT_TRUE(relay.ok());
  const int port = (*relay)->port();
  const pid_t child = ::fork();
  if (child == 0) {
    // Opened after the fork, so the descriptor exists only in the child and the relay's search of
    // its own process can't find it. The connect itself succeeds, since the kernel completes it
    // from the listen queue; the refusal shows as a close without data.
    const int fd = ConnectTcp(port);
    ::_exit(fd >= 0 && PingOver(fd).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a foreign peer got through";
  // The peer check comes before the Unix socket is dialled, so the server must not see even a
  // short connection.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(UnixSocketRelayTest, MissingSocketClosesTheConnectionAndSaysWhy) {
  testing::TempDir dir;
  auto relay = UnixSocketRelay::Start(dir.File("absent.sock"));
  ASSERT_TRUE(relay.ok());
  const int fd = ConnectTcp((*relay)->port());
  ASSERT_GE(fd, 0);
  // The relay accepts before it dials, so the client sees a close, not a refused connect.
  EXPECT_EQ(PingOver(fd), "");
  EXPECT_EQ((*relay)->last_error(),
            "dial unix " + dir.File("absent.sock") + ": connect: no such file or directory");
}

}  // namespace
}  // namespace gateway::broker
