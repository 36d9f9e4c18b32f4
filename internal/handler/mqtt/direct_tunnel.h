// A private HTTP CONNECT endpoint on loopback that connects straight to one
// fixed broker, so that the client library, given it as its proxy, never
// falls back to a proxy from the environment.
//
//   auto tunnel = DirectTunnel::Start({.host = "broker", .port = 8883});
//   connect_options.httpsProxy = (*tunnel)->proxy().c_str();  // "127.0.0.1:<p>"
//
// The client library takes http_proxy / https_proxy from the environment by
// itself whenever it is given no proxy, and has no way to be told "none".
// A connection that must go direct is therefore given this tunnel as its
// proxy. Each accepted connection is answered "200" at once (so the
// client's first read finds the answer), its request head is read and
// ignored (the target is fixed: the tunnel goes nowhere else), and it is
// then spliced to a new connection to the target, a TCP host and port or a
// Unix socket path.
//
// The client dials TCP, TLS and WebSocket only, so a Unix socket broker is
// reached the same way: the client is given the tunnel both as its broker
// address and as its proxy.
//
// Access control stays with the target: only connections whose far end is
// a socket of this very process (its local and remote address match a TCP
// 4-tuple held by one of our own descriptors, which is unique on the host)
// are served; anyone else on the host is dropped at once, so the tunnel
// lends nobody this process's right to open a Unix socket. The target is
// dialled with this process's own credentials, as a direct connect would be.
//
// Threads: one accept thread, plus two threads per served connection; all
// owned by the tunnel and joined by its destructor. Public methods may be
// called from any thread.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_DIRECT_TUNNEL_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_DIRECT_TUNNEL_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"

namespace gateway::broker {

// A TCP connection to host:port (IPv6 without brackets), each address of
// the name tried in turn, each connect bounded by `timeout_ms`. -1 with
// `error` set like "dial tcp broker:1883: connect: connection refused",
// "dial tcp broker:1883: lookup broker: no such host" or "dial tcp
// 10.0.0.9:1883: i/o timeout".
int DialTcp(const std::string& host, int port, int timeout_ms, std::string* error);

class DirectTunnel {
 public:
  struct Target {
    std::string host;       // name or address, IPv6 without brackets
    int port = 0;
    std::string unix_path;  // when set, the target is this Unix socket
  };

  // Listens on 127.0.0.1 at a port chosen by the kernel.
  static absl::StatusOr<std::unique_ptr<DirectTunnel>> Start(Target target);
  ~DirectTunnel();
  DirectTunnel(const DirectTunnel&) = delete;
  DirectTunnel& operator=(const DirectTunnel&) = delete;

  // "127.0.0.1:<port>", the proxy to give the client.
  std::string proxy() const;
  int port() const { return port_; }
  // Why the last connection to the target failed, e.g. "dial tcp
  // broker:1883: connect: connection refused"; empty when it succeeded.
  std::string last_error() const;

 private:
  struct Link;
  DirectTunnel(Target target, int listen_fd, int port);
  void AcceptLoop();
  bool PeerIsThisProcess(int accepted_fd) const;
  void Serve(Link* link);
  // A connected socket to the target, or -1 with `error` set.
  int Dial(std::string* error) const;

  const Target target_;
  const int listen_fd_;
  const int port_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::string last_error_ ABSL_GUARDED_BY(mu_);
  std::list<std::unique_ptr<Link>> links_ ABSL_GUARDED_BY(mu_);
};

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_DIRECT_TUNNEL_H_
