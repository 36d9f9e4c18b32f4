/*
 * Relays TCP connections between a loopback listener and an upstream port, and can make its client
 * side go silent and return. One thread runs the poll loop and owns the connection list; the
 * test's thread talks to it through atomics. A change of state is stored in state_, acted on at
 * the top of the loop by changing the socket filters, and confirmed in applied_, on which Become
 * waits. Bytes are then moved in both directions, and connections that ended are closed and left
 * out of the list kept for the next pass.
 */
#include "tests/buffer/vanishing_host.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway::testing {
namespace {

void DropEverything(int fd, bool drop) {
  if (drop) {
    // A filter that returns 0 keeps zero bytes of the packet, which drops it.
    static sock_filter code[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog program{1, code};
    setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
  } else {
    int unused = 0;
    setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof(unused));
  }
}

void WriteAll(int fd, const char* data, ssize_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, static_cast<size_t>(n));
    if (w <= 0) return;
    data += w;
    n -= w;
  }
}

}  // namespace

VanishingHost::VanishingHost(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(listener_, 16) == 0 &&
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
  thread_ = std::thread([this] { Run(); });
}

VanishingHost::~VanishingHost() {
  stop_ = true;
  // Joined before the sockets are closed, since the thread works on connections_ until it ends.
  thread_.join();
  for (const Connection& c : connections_) {
    close(c.client);
    if (c.upstream >= 0) close(c.upstream);
  }
  close(listener_);
}

void VanishingHost::Become(int state) {
  // The relay looks at this at the top of its loop; the 50 ms poll timeout gets an idle relay
  // there.
  state_ = static_cast<State>(state);
  while (applied_ != state) usleep(1000);
}

int VanishingHost::Connect() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void VanishingHost::Run() {
  State seen = kUp;
  char buffer[65536];
  while (!stop_) {
    const State state = state_;
    if (state != seen) {
      const bool vanished = state == kVanished;
      DropEverything(listener_, vanished);
      for (Connection& c : connections_) {
        DropEverything(c.client, vanished);
        if (state == kBack) c.from_before = true;
      }
      seen = state;
      applied_ = state;
    }
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
    for (const Connection& c : connections_) {
      fds.push_back({c.client, POLLIN, 0});
      // A failed Connect leaves -1 here, which poll skips.
      fds.push_back({c.upstream, POLLIN, 0});
    }
    // A connection accepted below has no poll entry in this pass. Connection i uses entries 1 + 2i
    // and 2 + 2i, so the second one has 3 and 4.
    const size_t polled = connections_.size();
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++accepted_;
        connections_.push_back({client, Connect(), false});
      }
    }
    std::vector<Connection> kept;
    for (size_t i = 0; i < connections_.size(); ++i) {
      Connection c = connections_[i];
      const short client_events = i < polled ? fds[1 + 2 * i].revents : 0;
      const short upstream_events = i < polled ? fds[2 + 2 * i].revents : 0;
      bool open = true;
      if (client_events & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(c.client, buffer, sizeof(buffer));
        if (n <= 0) {
          open = false;
        } else if (c.from_before) {
          // A linger time of 0 makes the close below send a reset instead of an orderly end.
          linger hard{1, 0};  // the rebooted host knows nothing of it: reset
          setsockopt(c.client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
          open = false;
        } else if (c.upstream >= 0) {
          WriteAll(c.upstream, buffer, n);
        }
      }
      if (open && c.upstream >= 0 && (upstream_events & (POLLIN | POLLHUP | POLLERR))) {
        // Read in the vanished state too; the bytes are then discarded.
        const ssize_t n = read(c.upstream, buffer, sizeof(buffer));
        if (n <= 0) {
          open = false;
        } else if (state != kVanished) {
          WriteAll(c.client, buffer, n);
        }
      }
      if (open) {
        kept.push_back(c);
      } else {
        close(c.client);
        if (c.upstream >= 0) close(c.upstream);
      }
    }
    connections_ = std::move(kept);
  }
}

}  // namespace gateway::testing
