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
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/e2e/plain_client.h"

namespace {

using gateway::bench::AwaitSecond;
using gateway::bench::ConnectBroker;
using gateway::bench::Dial;
using gateway::bench::Die;
using gateway::bench::EverySecond;
using gateway::bench::Loopback;
using gateway::bench::LoopbackPort;
using gateway::bench::Publish;
using gateway::bench::ReadAll;
using gateway::bench::ThreadCpuMs;
using gateway::bench::Window;
using gateway::bench::WriteAll;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: raw-floor <broker-host:port> <reply-bytes> <publish-bytes> <warmup-s> <duration-s> [qos1]\n");
    return 2;
  }
  const int broker_port = LoopbackPort(argv[1]);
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
  const std::string payload(publish, 'p');
  const int timer = EverySecond();
  Window window;
  uint16_t packet_id = 0;
  double publishing_ms = 0;
  for (int round = 0; round < warmup + duration; ++round) {
    AwaitSecond(timer);
    if (round == warmup) window.Begin();
    if (peer >= 0) {
      WriteAll(peer, "x", 1);
      ReadAll(peer, answer.data(), answer.size());
    }
    const double handed = ThreadCpuMs();
    packet_id = static_cast<uint16_t>(packet_id % 65535 + 1);
    Publish(mqtt, "bench/e2e/floor", payload, qos1, packet_id);
    if (round >= warmup) publishing_ms += ThreadCpuMs() - handed;
  }
  window.Print(duration, publishing_ms);
  if (peer >= 0) {
    ::close(peer);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}
