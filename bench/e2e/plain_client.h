// What raw-floor and proto-floor share: blocking loopback sockets, MQTT
// 3.1.1 written by hand (CONNECT, PUBLISH, PUBACK), a wall-clock timer for
// the whole seconds, and the figures of the measured window. Written by
// hand because the point of both tools is to have no library in the way.
// Every failure ends the process with a line naming the tool.
#ifndef GATEWAY_BENCH_E2E_PLAIN_CLIENT_H_
#define GATEWAY_BENCH_E2E_PLAIN_CLIENT_H_

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace gateway::bench {

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what,
               errno != 0 ? std::strerror(errno) : "failed");
  std::exit(1);
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The port of "127.0.0.1:<port>"; any other address ends the process.
inline int LoopbackPort(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos || host_port.substr(0, colon) != "127.0.0.1") {
    std::fprintf(stderr, "%s: %s: the address must be 127.0.0.1:<port>\n", program_invocation_short_name,
                 host_port.c_str());
    std::exit(2);
  }
  return std::atoi(host_port.c_str() + colon + 1);
}

inline int Dial(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) Die("write");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

inline void ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) Die("read");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// MQTT 3.1.1 CONNECT with a clean session and no keep-alive, and its CONNACK.
inline void ConnectBroker(int fd) {
  const unsigned char connect[] = {0x10, 14, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0, 0, 2, 'p', 'f'};
  WriteAll(fd, connect, sizeof connect);
  unsigned char connack[4];
  ReadAll(fd, connack, sizeof connack);
  if (connack[0] != 0x20 || connack[3] != 0) {
    errno = 0;
    Die("the broker refused the connection");
  }
}

// One PUBLISH in one writev; at QoS 1 it also reads the PUBACK.
inline void Publish(int fd, std::string_view topic, std::string_view payload, bool qos1, uint16_t packet_id) {
  unsigned char header[16];
  size_t n = 0;
  header[n++] = qos1 ? 0x32 : 0x30;
  size_t remaining = 2 + topic.size() + (qos1 ? 2 : 0) + payload.size();
  do {
    unsigned char digit = remaining % 128;
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    header[n++] = digit;
  } while (remaining > 0);
  header[n++] = static_cast<unsigned char>(topic.size() >> 8);
  header[n++] = static_cast<unsigned char>(topic.size() & 0xff);
  unsigned char id[2] = {static_cast<unsigned char>(packet_id >> 8), static_cast<unsigned char>(packet_id & 0xff)};
  iovec parts[4] = {{header, n},
                    {const_cast<char*>(topic.data()), topic.size()},
                    {id, qos1 ? sizeof id : 0},
                    {const_cast<char*>(payload.data()), payload.size()}};
  const size_t total = n + topic.size() + (qos1 ? sizeof id : 0) + payload.size();
  if (::writev(fd, parts, 4) != static_cast<ssize_t>(total)) Die("writev");  // blocking: all or an error
  if (qos1) {
    unsigned char puback[4];
    ReadAll(fd, puback, sizeof puback);
    if (puback[0] != 0x40) {
      errno = 0;
      Die("no PUBACK");
    }
  }
}

// A timerfd on the wall clock that expires at every whole second.
inline int EverySecond() {
  const int timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const itimerspec every_second{{1, 0}, {std::chrono::duration_cast<std::chrono::seconds>(now).count() + 1, 0}};
  if (timer < 0 || ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &every_second, nullptr) != 0) Die("timerfd");
  return timer;
}

inline void AwaitSecond(int timer) {
  uint64_t expirations;
  ReadAll(timer, &expirations, sizeof expirations);
}

inline double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The measured window: process CPU and context switches from getrusage,
// wall time, and the publishing CPU the caller adds up.
class Window {
 public:
  void Begin() {
    ::getrusage(RUSAGE_SELF, &start_);
    started_ = std::chrono::steady_clock::now();
  }
  // "cpu_ms rounds wall_s context_switches publishing_ms".
  void Print(int rounds, double publishing_ms) const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const long switches = (end.ru_nvcsw + end.ru_nivcsw) - (start_.ru_nvcsw + start_.ru_nivcsw);
    std::printf("%.3f %d %.3f %ld %.3f\n", CpuMs(end) - CpuMs(start_), rounds, wall, switches, publishing_ms);
  }

 private:
  static double CpuMs(const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
  }
  rusage start_{};
  std::chrono::steady_clock::time_point started_;
};

}  // namespace gateway::bench

#endif  // GATEWAY_BENCH_E2E_PLAIN_CLIENT_H_
