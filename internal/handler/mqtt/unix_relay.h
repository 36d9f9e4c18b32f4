// A private bridge from a loopback TCP port to a Unix domain socket.
//
// The Paho C client of this platform dials TCP, TLS and WebSocket only. For
// a "unix" broker address the session gets the relay's "tcp://127.0.0.1:<p>"
// instead, and every connection accepted there is spliced to a new
// connection to the Unix socket.
//
// Access control stays with the socket file: a connection is relayed only
// when its far end is a socket of this very process (its local and remote
// address match a TCP 4-tuple held by one of our own descriptors, which is
// unique on the host). Anyone else on the host who connects to the port is
// dropped at once, so the relay lends nobody this process's right to open
// the socket. The Unix connection is opened with this process's own
// credentials, as a direct connect would be.
//
// Threads: one accept thread per relay, plus two copy threads per relayed
// connection; all are owned by the relay and joined by its destructor.
// Public methods may be called from any thread.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_UNIX_RELAY_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_UNIX_RELAY_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"

namespace gateway::broker {

class UnixSocketRelay {
 public:
  // Listens on 127.0.0.1 at a port chosen by the kernel.
  static absl::StatusOr<std::unique_ptr<UnixSocketRelay>> Start(std::string socket_path);
  ~UnixSocketRelay();
  UnixSocketRelay(const UnixSocketRelay&) = delete;
  UnixSocketRelay& operator=(const UnixSocketRelay&) = delete;

  // "tcp://127.0.0.1:<port>".
  std::string uri() const;
  int port() const { return port_; }
  // Why the last connection to the socket failed, e.g.
  // "dial unix /run/x.sock: connect: no such file or directory"; empty
  // when the last one succeeded.
  std::string last_error() const;

 private:
  struct Link;
  UnixSocketRelay(std::string socket_path, int listen_fd, int port);
  void AcceptLoop();
  bool PeerIsThisProcess(int accepted_fd) const;
  void Relay(int tcp_fd);
  void ReapFinished() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string socket_path_;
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

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_UNIX_RELAY_H_
