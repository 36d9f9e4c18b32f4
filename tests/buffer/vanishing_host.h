// A TCP relay on loopback that plays the buffer service's host: it
// forwards to the real service, then vanishes as a host that lost power
// does, then comes back as a rebooted host does.
//
//   VanishingHost host(sim_port);       // dial 127.0.0.1:host.port()
//   host.Vanish();                      // nothing is acknowledged any more
//   host.ComeBack();                    // new connections work; old ones are reset
//
// Vanished, the relay's sockets carry a socket filter that drops every
// packet before TCP sees it: nothing is acknowledged, neither data on
// open connections nor new SYNs, so the client's kernel retransmits until
// its TCP_USER_TIMEOUT or connect timeout gives up, exactly as with a host
// that is gone; no privileges are needed. Back, the filter is removed; a
// connection from before answers the next bytes it gets with a reset.
//
// The relay runs on a thread of its own for the life of the object.
#ifndef GATEWAY_TESTS_BUFFER_VANISHING_HOST_H_
#define GATEWAY_TESTS_BUFFER_VANISHING_HOST_H_

#include <atomic>
#include <thread>
#include <vector>

namespace gateway::testing {

class VanishingHost {
 public:
  explicit VanishingHost(int upstream_port);
  ~VanishingHost();

  int port() const { return port_; }
  // Both return once the relay has acted on the change.
  void Vanish() { Become(kVanished); }
  void ComeBack() { Become(kBack); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  enum State { kUp, kVanished, kBack };
  struct Connection {
    int client;
    int upstream;
    bool from_before;  // open when the host came back
  };

  void Become(int state);
  int Connect();
  void Run();

  const int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<State> state_{kUp};
  std::atomic<State> applied_{kUp};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<Connection> connections_;  // the relay thread's
  std::thread thread_;
};

}  // namespace gateway::testing

#endif  // GATEWAY_TESTS_BUFFER_VANISHING_HOST_H_
