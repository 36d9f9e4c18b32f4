/*
 * Takes the service manager's place: a test binds a datagram socket, points NOTIFY_SOCKET at it
 * through ScopedEnv, calls a notify function and compares the exact bytes received. The socket has
 * to be bound before the call, since a message to a name nobody has bound is dropped without an
 * error. StatusText and WatchdogInterval are checked from tables of cases without a socket. The
 * environment is shared by the whole process, so a ScopedEnv must not be alive while another
 * thread reads or changes variables.
 */
#include "internal/utils/systemd/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::systemd {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as a string literal
  // does. The old value is copied, because the setenv below may invalidate what getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before; it is then removed again rather
    // than left as an empty string, which readers can tell apart.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The service manager's end: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
 public:
  // `name` is a file in a temp dir, or an abstract name after a leading '@'.
  explicit NotifySocket(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most all but the last byte is written, so in the zeroed array a path stays
    // NUL-terminated.
    name.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // Counts no terminating NUL. For an abstract name each counted byte belongs to the name, so
    // "@x" must give exactly two, the leading NUL and the 'x'; one more would bind a different
    // name from the one Send() addresses.
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // Kept for the test to assert on, since a constructor cannot use ASSERT_TRUE itself.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    timeval timeout{.tv_sec = 2, .tv_usec = 0};
    // Without a receive timeout, a message that was never sent would block the test for good.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }

  // The next message, or "<none>" after two seconds without one.
  std::string Receive() {
    // Roomier than the longest message expected here, a status of 1024 bytes plus its field names,
    // because recv() cuts off what does not fit. One call takes one datagram, so two messages
    // never run together.
    std::string buffer(8192, '\0');
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return "<none>";
    buffer.resize(n);
    return buffer;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyTest, SendsEachMessageToTheSocket) {
  testing::TempDir dir;
  const std::string path = dir.File("notify");
  NotifySocket manager(path);
  ASSERT_TRUE(manager.bound());
  ScopedEnv env("NOTIFY_SOCKET", path);

  struct Case {
    std::string name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ready", [] { NotifyReady("pulling every 5 s from localhost:50100 to tarvo/data"); },
       "READY=1\nSTATUS=pulling every 5 s from localhost:50100 to tarvo/data"},
      {"status", [] { NotifyStatus("pulling paused: broker not connected"); },
       "STATUS=pulling paused: broker not connected"},
      {"watchdog", [] { NotifyWatchdog(); }, "WATCHDOG=1"},
      // A topic from the configuration must not add fields of its own.
      {"status with line breaks", [] { NotifyStatus("to a\nWATCHDOG=1\nMAINPID=1"); },
       "STATUS=to a WATCHDOG=1 MAINPID=1"},
      {"ready with a line break", [] { NotifyReady(std::string_view("x\0\nREADY=1", 10)); },
       "READY=1\nSTATUS=x  READY=1"},
      {"empty status", [] { NotifyStatus(""); }, "STATUS="},
  };
  // Each message is received before the next call, so a surplus message would surface as the wrong
  // answer to the following case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(manager.Receive(), c.expected);
  }
  // The environment stays, so later calls still reach the manager.
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), path.c_str());
}

TEST(NotifyTest, ReachesAnAbstractSocket) {
  // Abstract names have no directory to keep them apart, so the process id separates test runs
  // that overlap.
  const std::string name = absl::StrCat("@gateway-notify-test-", getpid());
  NotifySocket manager(name);
  ASSERT_TRUE(manager.bound());
  ScopedEnv env("NOTIFY_SOCKET", name);
  NotifyWatchdog();
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
}

TEST(NotifyTest, QuietWithoutAManager) {
  testing::TempDir dir;
  // For the unset, empty and relative names Send() returns before it opens a socket; for the path
  // without a listener it is sendto() that fails, and the message is dropped.
  const std::vector<std::optional<std::string>> sockets = {
      std::nullopt, "", dir.File("nobody-listens"), "relative/not-allowed"};
  for (const auto& socket : sockets) {
    SCOPED_TRACE(socket.value_or("<unset>"));
    ScopedEnv env("NOTIFY_SOCKET", socket);
    // A WATCHDOG_USEC inherited from whatever started the test would otherwise make the interval
    // below non-null.
    ScopedEnv usec("WATCHDOG_USEC", std::nullopt);
    NotifyReady("ready");
    NotifyStatus("status");
    NotifyWatchdog();
    EXPECT_EQ(WatchdogInterval(), std::nullopt);
  }
}

TEST(NotifyTest, LongStatusStillCarriesReady) {
  testing::TempDir dir;
  NotifySocket manager(dir.File("notify"));
  ScopedEnv env("NOTIFY_SOCKET", dir.File("notify"));
  NotifyReady(std::string(100000, 't'));
  const std::string message = manager.Receive();
  // The message is 1039 bytes: 8 for the READY line, 7 for "STATUS=" and 1024 of the 100000 status
  // bytes.
  EXPECT_EQ(message, "READY=1\nSTATUS=" + std::string(kMaxStatusBytes, 't'));
}

TEST(StatusTextTest, CutsAtACharacterBoundary) {
  // One byte short of the limit, so a two-byte character appended to it takes bytes 1023 and 1024.
  // StatusText starts its cut at 1024, finds a continuation byte there, backs up to 1023 and drops
  // the whole character.
  const std::string a1023(kMaxStatusBytes - 1, 'a');
  struct Case {
    std::string name;
    std::string status;
    std::string expected;
  };
  // The four-byte character begins at byte 1022, so the cut backs up from 1024 by two. In the case
  // that ends at the cut, byte 1024 is 'b', no continuation byte, and nothing is lost. Literals
  // such as "\x7F" "c" are split because the hex escape would otherwise take the letter as a
  // further digit.
  const std::vector<Case> cases = {
      {"fits exactly", std::string(kMaxStatusBytes, 'a'), std::string(kMaxStatusBytes, 'a')},
      {"one byte over", std::string(kMaxStatusBytes + 1, 'a'), std::string(kMaxStatusBytes, 'a')},
      {"two-byte character across the cut", a1023 + "\xC3\xA4", a1023},
      {"two-byte character ends at the cut", std::string(kMaxStatusBytes - 2, 'a') + "\xC3\xA4" "b",
       std::string(kMaxStatusBytes - 2, 'a') + "\xC3\xA4"},
      {"four-byte character across the cut", std::string(kMaxStatusBytes - 2, 'a') + "\xF0\x9F\x98\x80",
       std::string(kMaxStatusBytes - 2, 'a')},
      {"tab and delete", "a\tb\x7F" "c", "a b c"},
      {"non-ASCII kept", "Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusText(c.status), c.expected);
  }
}

TEST(WatchdogIntervalTest, HalfOfTheTimeoutSetForThisProcess) {
  struct Case {
    std::string name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<absl::Duration> expected;
  };
  const std::string self = std::to_string(getpid());
  // 30000000 microseconds are 30 s, halved to 15 s; 3 microseconds give 1500 ns, as the division
  // keeps the fraction. "30s" is refused because the number must reach the end of the text, and
  // "-5" because an unsigned parse takes no sign.
  const std::vector<Case> cases = {
      {"timeout, no pid", "30000000", std::nullopt, absl::Seconds(15)},
      {"timeout for this process", "30000000", self, absl::Seconds(15)},
      {"odd microseconds", "3", self, absl::Nanoseconds(1500)},
      {"timeout for another process", "30000000", std::to_string(getpid() + 1), std::nullopt},
      {"no timeout", std::nullopt, self, std::nullopt},
      {"zero", "0", self, std::nullopt},
      {"not a number", "30s", self, std::nullopt},
      {"negative", "-5", self, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or removed for each case, so values inherited by the test run cannot
    // decide a result.
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(WatchdogInterval(), c.expected);
    // Asking does not consume the variables.
    EXPECT_EQ(WatchdogInterval(), c.expected);
  }
}

}  // namespace
}  // namespace gateway::systemd
