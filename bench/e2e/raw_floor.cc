// The machine's floor for a pull, for bench/e2e/run to print beside the
// daemon and stack-floor: what the kernel alone charges for the exchanges a
// pull needs, with no library of ours or anyone's in the way. Plain
// blocking sockets, no HTTP/2, no gRPC, no event loop; it is written by
// hand because the point is to have nothing else in it.
//
// At every whole second it sends one byte to a peer of its own (a forked
// child, whose CPU is not counted) that answers with `reply-bytes` at once,
// reads that answer whole, and publishes `publish-bytes` as one MQTT PUBLISH
// at QoS 0 (or, with "qos1", at QoS 1 and waits for the PUBACK) to the broker
// with a single writev. With reply-bytes 0 there is no call: only the
// publication (the MQTT half of a pull).
//
//   raw-floor <broker-host:port> <reply-bytes> <publish-bytes> <warmup-s> <duration-s> [qos1]
//
// Prints "cpu_ms rounds wall_s context_switches publishing_ms" for the
// window after the warm-up, as stack-floor does; CPU and context switches
// from getrusage; publishing_ms is the thread's CPU from the start of each
// PUBLISH to the end of its writev (QoS 0) or of reading its PUBACK (QoS 1),
// summed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "raw-floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int Dial(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) Die("write");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) Die("read");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// The answering peer: a listening socket, and a child that answers every
// byte it reads with `reply` bytes.
int StartPeer(size_t reply, pid_t* child) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen");
  }
  *child = ::fork();
  if (*child < 0) Die("fork");
  if (*child == 0) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(1);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::vector<char> answer(reply, 'a');
    char c;
    while (::read(fd, &c, 1) == 1) WriteAll(fd, answer.data(), answer.size());
    _exit(0);
  }
  ::close(listener);
  return ntohs(addr.sin_port);
}

// MQTT 3.1.1 CONNECT with a clean session and no keep-alive, and its CONNACK.
void ConnectBroker(int fd) {
  const unsigned char connect[] = {0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0, 0, 1, 'f'};
  WriteAll(fd, connect, sizeof connect);
  unsigned char connack[4];
  ReadAll(fd, connack, sizeof connack);
  if (connack[0] != 0x20 || connack[3] != 0) {
    std::fprintf(stderr, "raw-floor: the broker refused the connection\n");
    std::exit(1);
  }
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double CpuMs(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: raw-floor <broker-host:port> <reply-bytes> <publish-bytes> <warmup-s> <duration-s> [qos1]\n");
    return 2;
  }
  const std::string broker = argv[1];
  const size_t colon = broker.rfind(':');
  if (colon == std::string::npos || broker.substr(0, colon) != "127.0.0.1") {
    std::fprintf(stderr, "raw-floor: the broker must be 127.0.0.1:<port>\n");
    return 2;
  }
  const int broker_port = std::atoi(broker.c_str() + colon + 1);
  const size_t reply = std::strtoul(argv[2], nullptr, 10);
  const size_t publish = std::strtoul(argv[3], nullptr, 10);
  const int warmup = std::atoi(argv[4]);
  const int duration = std::atoi(argv[5]);
  const bool qos1 = argc > 6 && std::strcmp(argv[6], "qos1") == 0;
  ::signal(SIGPIPE, SIG_IGN);

  pid_t child = -1;
  const int peer = reply > 0 ? Dial(Loopback(StartPeer(reply, &child))) : -1;
  const int mqtt = Dial(Loopback(broker_port));
  ConnectBroker(mqtt);

  std::vector<char> answer(reply);
  const std::vector<char> payload(publish, 'p');
  constexpr char kTopic[] = "bench/e2e/floor";
  const size_t topic = sizeof kTopic - 1;

  const int timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const itimerspec every_second{{1, 0}, {std::chrono::duration_cast<std::chrono::seconds>(now).count() + 1, 0}};
  if (timer < 0 || ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &every_second, nullptr) != 0) Die("timerfd");

  rusage start{};
  std::chrono::steady_clock::time_point started;
  uint16_t packet_id = 0;
  double publishing_ms = 0;
  for (int round = 0; round < warmup + duration; ++round) {
    uint64_t expirations;
    ReadAll(timer, &expirations, sizeof expirations);
    if (round == warmup) {
      ::getrusage(RUSAGE_SELF, &start);
      started = std::chrono::steady_clock::now();
    }
    if (peer >= 0) {
      WriteAll(peer, "x", 1);
      ReadAll(peer, answer.data(), answer.size());
    }
    const double handed = ThreadCpuMs();
    unsigned char header[32];
    size_t n = 0;
    header[n++] = qos1 ? 0x32 : 0x30;
    size_t remaining = 2 + topic + (qos1 ? 2 : 0) + payload.size();
    do {
      unsigned char digit = remaining % 128;
      remaining /= 128;
      if (remaining > 0) digit |= 0x80;
      header[n++] = digit;
    } while (remaining > 0);
    header[n++] = 0;
    header[n++] = static_cast<unsigned char>(topic);
    std::memcpy(header + n, kTopic, topic);
    n += topic;
    if (qos1) {
      packet_id = static_cast<uint16_t>(packet_id % 65535 + 1);
      header[n++] = static_cast<unsigned char>(packet_id >> 8);
      header[n++] = static_cast<unsigned char>(packet_id & 0xff);
    }
    iovec parts[2] = {{header, n}, {const_cast<char*>(payload.data()), payload.size()}};
    size_t total = n + payload.size();
    if (::writev(mqtt, parts, 2) != static_cast<ssize_t>(total)) Die("writev");  // blocking: all or an error
    if (qos1) {
      unsigned char puback[4];
      ReadAll(mqtt, puback, sizeof puback);
      if (puback[0] != 0x40) {
        std::fprintf(stderr, "raw-floor: no PUBACK\n");
        return 1;
      }
    }
    if (round >= warmup) publishing_ms += ThreadCpuMs() - handed;
  }
  rusage end{};
  ::getrusage(RUSAGE_SELF, &end);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long switches = (end.ru_nvcsw + end.ru_nivcsw) - (start.ru_nvcsw + start.ru_nivcsw);
  std::printf("%.3f %d %.3f %ld %.3f\n", CpuMs(end) - CpuMs(start), duration, wall, switches, publishing_ms);
  if (peer >= 0) {
    ::close(peer);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}
