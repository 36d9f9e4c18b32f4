// A mosquitto broker for integration tests, on free loopback ports in a
// temp dir, with the listeners a test asks for.
//
//   MosquittoOptions options;
//   options.tls = true;                      // + CA and server certificates
//   options.user = "gw"; options.password = "secret";
//   Mosquitto broker(options);
//   ASSERT_TRUE(broker.Start()) << broker.Log();
//   ... "tcp://127.0.0.1:" + std::to_string(broker.tcp_port()) ...
//   ... setenv("SSL_CERT_FILE", broker.ca_file().c_str(), 1) ...
//   EXPECT_TRUE(broker.WaitForLog("New client connected", absl::Seconds(5)));
//   broker.Restart();                        // same ports and files
//
// The broker runs "mosquitto -c <conf> -v" as a child of the test, so its
// log (standard error) shows every CONNECT with its parameters, e.g.
// "New client connected from 127.0.0.1:4711 as id (p2, c1, k60, u'gw')."
// Start waits until every listener accepts connections. The destructor
// stops the broker by its PID.
//
// Listeners, each only when asked for:
//   tcp_port()             plain MQTT, anonymous
//   tls_port()             TLS with a server certificate for "localhost" and
//                          127.0.0.1, signed by ca_file()
//   tls_wrong_host_port()  TLS with a certificate for "wrong.example",
//                          signed by the same CA
//   tls6_port()            TLS on ::1 with the server certificate, which
//                          also names the IP ::1 (not with `websocket`)
//   mutual_tls_port()      TLS on 127.0.0.1 that requires a client
//                          certificate signed by client_ca_file(); the
//                          pair client_cert_file()/client_key_file() is
//                          one, stranger_cert_file()/stranger_key_file()
//                          is signed by another CA
//   websocket_tls_port()   MQTT over WebSocket over TLS, with the server
//                          certificate
//   websocket_port()       MQTT over WebSocket (plain), anonymous
//   unix_path()            MQTT over a Unix domain socket, anonymous
//   auth_port()            plain MQTT that needs `user`/`password`
//
// mosquitto 2.0 binds WebSocket listeners to every interface; to stay on
// loopback, a broker with a WebSocket listener runs in a network namespace
// of its own (needs root; Start fails otherwise) and its TCP ports are
// reached through relays on 127.0.0.1 that the helper owns. mosquitto
// 2.0.11 does not start with WebSocket listeners alone: keep `tcp` on.
//
// Not thread-safe; use from the test's thread.
#ifndef GATEWAY_TESTS_TESTING_MOSQUITTO_H_
#define GATEWAY_TESTS_TESTING_MOSQUITTO_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "tests/testing/testing.h"

namespace gateway::testing {

struct MosquittoOptions {
  bool tcp = true;
  bool tls = false;
  bool websocket = false;
  bool unix_socket = false;
  bool tls_ipv6 = false;
  bool mutual_tls = false;
  bool websocket_tls = false;  // runs the broker in a namespace, as `websocket`
  // When `user` is set: the auth_port() listener with a password file.
  std::string user;
  std::string password;
  // Keeps subscriptions and queued messages across Restart(); saved on a
  // clean stop and every second (so also across Kill()), in dir()/mosquitto.db.
  bool persistence = false;
  // When set: the broker closes the connection of a client that sends a
  // larger packet (any protocol version).
  int max_packet_size = 0;
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions options = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Writes the files (first call only), starts the broker and waits until
  // every listener accepts. False on failure; Log() tells why.
  bool Start(absl::Duration timeout = absl::Seconds(15));
  // SIGTERM (a persistent broker saves its state), then waits for the end.
  void Stop();
  // SIGSTOP: connections stay open, nothing is answered.
  bool Freeze();
  // SIGCONT: a frozen broker goes on.
  bool Thaw();
  // SIGKILL: the broker ends without saving or closing anything cleanly.
  void Kill();
  bool Restart() {
    Stop();
    return Start();
  }
  bool Running() const;

  int tcp_port() const { return public_port(kTcp); }
  int tls_port() const { return public_port(kTls); }
  int tls_wrong_host_port() const { return public_port(kTlsWrongHost); }
  int websocket_port() const { return public_port(kWebSocket); }
  int auth_port() const { return public_port(kAuth); }
  int tls6_port() const { return ports_[kTls6]; }
  int mutual_tls_port() const { return public_port(kMutualTls); }
  int websocket_tls_port() const { return public_port(kWebSocketTls); }
  std::string client_ca_file() const { return dir_.File("client-ca.crt"); }
  std::string client_cert_file() const { return dir_.File("client.crt"); }
  std::string client_key_file() const { return dir_.File("client.key"); }
  std::string stranger_cert_file() const { return dir_.File("stranger.crt"); }
  std::string stranger_key_file() const { return dir_.File("stranger.key"); }
  std::string unix_path() const { return dir_.File("mosquitto.sock"); }
  std::string ca_file() const { return dir_.File("ca.crt"); }
  const std::string& dir() const { return dir_.path(); }

  // Everything the broker wrote, over all its runs.
  std::string Log() const;
  bool WaitForLog(const std::string& text, absl::Duration timeout) const;

 private:
  enum Listener { kTcp, kTls, kTlsWrongHost, kWebSocket, kAuth, kTls6, kMutualTls, kWebSocketTls, kListenerCount };
  class NamespaceRelay;
  int public_port(Listener l) const;
  bool WriteFiles();
  bool Accepting() const;

  MosquittoOptions options_;
  TempDir dir_;
  bool files_written_ = false;
  int ports_[kListenerCount] = {};        // as the broker listens
  int relay_ports_[kListenerCount] = {};  // with a namespace
  bool namespaced() const { return options_.websocket || options_.websocket_tls; }
  std::atomic<pid_t> broker_pid_{0};
  std::string earlier_log_;
  std::string setup_log_;
  std::unique_ptr<Subprocess> process_;
  std::vector<std::unique_ptr<NamespaceRelay>> relays_;
};

}  // namespace gateway::testing

#endif  // GATEWAY_TESTS_TESTING_MOSQUITTO_H_
