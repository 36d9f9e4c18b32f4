#include "internal/handler/mqtt/receive_waker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <MQTTAsync.h>

#include <cstring>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace gateway::broker {
namespace {

constexpr absl::Duration kSetUpTime = absl::Seconds(1);
constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr char kConnack[] = {0x20, 0x02, 0x00, 0x00};
constexpr char kPingresp[] = {static_cast<char>(0xD0), 0x00};

// Reads exactly `n` bytes by `deadline`.
bool ReadFull(int fd, char* out, size_t n, absl::Time deadline) {
  for (size_t done = 0; done < n;) {
    const int ms = static_cast<int>(absl::ToInt64Milliseconds(deadline - absl::Now()));
    pollfd p{fd, POLLIN, 0};
    if (ms <= 0 || ::poll(&p, 1, ms) <= 0) return false;
    const ssize_t r = ::read(fd, out + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The proxy request head, then one MQTT CONNECT packet.
bool ReadHandshake(int fd, absl::Time deadline) {
  std::string head;
  char c;
  while (!absl::EndsWith(head, "\r\n\r\n")) {
    if (head.size() > 4096 || !ReadFull(fd, &c, 1, deadline)) return false;
    head.push_back(c);
  }
  if (!ReadFull(fd, &c, 1, deadline) || (static_cast<unsigned char>(c) >> 4) != 1) return false;
  size_t length = 0;
  for (int shift = 0; shift <= 21; shift += 7) {
    if (!ReadFull(fd, &c, 1, deadline)) return false;
    length |= static_cast<size_t>(c & 0x7f) << shift;
    if ((c & 0x80) == 0) break;
  }
  if (length > 65536) return false;
  std::string body(length, '\0');
  return ReadFull(fd, body.data(), length, deadline);
}

struct Outcome {
  absl::Notification done;
  bool ok = false;
};

}  // namespace

ReceiveWaker& ReceiveWaker::Get() {
  static ReceiveWaker* waker = [] {
    auto* w = new ReceiveWaker();
    w->Start();
    return w;
  }();
  return *waker;
}

void ReceiveWaker::Wake() {
  if (fd_ >= 0) (void)!::send(fd_, kPingresp, sizeof(kPingresp), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ReceiveWaker::Start() {
  const absl::Time deadline = absl::Now() + kSetUpTime;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return;
  }
  const std::string endpoint = absl::StrCat("127.0.0.1:", ntohs(addr.sin_port));

  MQTTAsync client = nullptr;
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  if (MQTTAsync_createWithOptions(&client, ("tcp://" + endpoint).c_str(), "receive-waker",
                                  MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create) != MQTTASYNC_SUCCESS) {
    ::close(listener);
    return;
  }
  // Left to the callbacks, which may come after we stopped waiting.
  auto* outcome = new Outcome();
  MQTTAsync_connectOptions connect = MQTTAsync_connectOptions_initializer;
  connect.keepAliveInterval = 0;
  connect.cleansession = 1;
  connect.connectTimeout = 1;
  connect.MQTTVersion = MQTTVERSION_3_1_1;
  // Given as its own proxy, the endpoint keeps the environment's out.
  connect.httpProxy = endpoint.c_str();
  connect.context = outcome;
  connect.onSuccess = [](void* context, MQTTAsync_successData*) {
    auto* o = static_cast<Outcome*>(context);
    o->ok = true;
    o->done.Notify();
  };
  connect.onFailure = [](void* context, MQTTAsync_failureData*) {
    static_cast<Outcome*>(context)->done.Notify();
  };
  if (MQTTAsync_connect(client, &connect) != MQTTASYNC_SUCCESS) {
    MQTTAsync_destroy(&client);
    ::close(listener);
    return;
  }

  int conn = -1;
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(deadline - absl::Now()))) > 0) {
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ::close(listener);
  // The answer is there before the client asks, so its first read finds it.
  const bool served = conn >= 0 &&
                      ::send(conn, kEstablished, sizeof(kEstablished) - 1, MSG_NOSIGNAL) > 0 &&
                      ReadHandshake(conn, deadline) &&
                      ::send(conn, kConnack, sizeof(kConnack), MSG_NOSIGNAL) == sizeof(kConnack);
  if (served && outcome->done.WaitForNotificationWithDeadline(deadline) && outcome->ok) {
    fd_ = conn;  // the client and its connection live as long as the process
    return;
  }
  if (conn >= 0) ::close(conn);
  MQTTAsync_destroy(&client);
}

}  // namespace gateway::broker
