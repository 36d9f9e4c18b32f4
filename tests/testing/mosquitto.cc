/*
 * Builds certificates, a password file and a configuration in a temp dir, runs mosquitto on them
 * as a child process and polls until it can be reached. The first start picks the ports and writes
 * the files; later starts reuse both, so addresses survive a restart. When the broker has its own
 * network namespace, relays listen on the public ports and open the onward connections inside it,
 * using the broker PID that Start publishes through an atomic. The output of an ended process is
 * saved before its object is dropped, so the log spans runs.
 */
#include "tests/testing/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"

namespace gateway::testing {
namespace {

// Returns a listening socket that the caller must close, or -1 if the port cannot be bound.
// SOCK_CLOEXEC keeps the socket out of the broker, which is started by fork and exec.
int Listen127(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Allows the bind while old connections on this port are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects in the network namespace of the calling thread, which is what ConnectInside relies on.
// A loopback port without a listener refuses at once, so -1 comes back quickly enough for polling.
int Connect127(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect6(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The parentheses make the redirection cover a whole "a && b" chain instead of its last command,
// and keep a "cd" inside the subshell. Output is appended, so one log collects all setup steps.
bool Run(const std::string& command, const std::string& log_path) {
  const int rc = std::system(("(" + command + ") >>" + log_path + " 2>&1").c_str());
  return rc == 0;
}

}  // namespace

// Forwards 127.0.0.1:<public> of the test's namespace to 127.0.0.1:<inner>
// inside the broker's network namespace, found through the broker's PID at
// each connection (so it follows restarts).
class Mosquitto::NamespaceRelay {
 public:
  // The accept thread starts in the body, after every member is initialised, because it uses the
  // mutex and the lists. Without a listening socket no thread starts and ok() is false. The PID
  // object must outlive the relay.
  NamespaceRelay(int public_port, int inner_port, std::atomic<pid_t>* broker_pid)
      : inner_port_(inner_port), broker_pid_(broker_pid) {
    listen_fd_ = Listen127(public_port);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. The flag is set before shutdown wakes accept, so the loop sees it and
  // returns; once that thread is joined, no pair or pump can be added. Shutting down the pairs
  // then wakes pumps blocked in read, and descriptors are closed only after the joins, so no pump
  // can touch a reused number.
  ~NamespaceRelay() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [a, b] : fds_) {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (auto& [a, b] : fds_) {
      ::close(a);
      ::close(b);
    }
  }
  bool ok() const { return listen_fd_ >= 0; }

 private:
  // Returns a socket connected to the inner port, or -1 if the namespace cannot be opened or
  // entered or nothing listens there. The join makes it fine for the lambda to write a local by
  // reference.
  int ConnectInside() {
    const std::string ns = absl::StrCat("/proc/", broker_pid_->load(), "/ns/net");
    int result = -1;
    // setns applies to the calling thread only; a short-lived thread makes
    // the socket there, and the socket keeps that namespace.
    std::thread([&] {
      const int ns_fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns_fd < 0) return;
      if (::setns(ns_fd, CLONE_NEWNET) == 0) result = Connect127(inner_port_);
      ::close(ns_fd);
    }).join();
    return result;
  }
  // Copies one direction until end of stream, an error or a short send. It then shuts down both
  // sockets, which also ends the pump of the other direction; closing is left to the destructor
  // because that pump may still hold the numbers.
  static void Pump(int from, int to) {
    char buffer[16384];
    ssize_t n;
    while ((n = ::read(from, buffer, sizeof(buffer))) > 0) {
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // end the test process.
      if (::send(to, buffer, n, MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }
  void AcceptLoop() {
    while (!stopping_) {
      const int outer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (outer < 0) {
        if (stopping_) return;
        continue;
      }
      const int inner = ConnectInside();
      // Closing the client side here is the signal Accepting looks for: the relay is up, but the
      // broker behind it is not.
      if (inner < 0) {
        ::close(outer);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      fds_.emplace_back(outer, inner);
      pumps_.emplace_back([outer, inner] { Pump(outer, inner); });
      pumps_.emplace_back([outer, inner] { Pump(inner, outer); });
    }
  }

  const int inner_port_;
  std::atomic<pid_t>* broker_pid_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  // Outer and inner descriptor of each relayed connection, kept until destruction even when its
  // pumps have finished.
  std::list<std::pair<int, int>> fds_;
  std::list<std::thread> pumps_;
};

Mosquitto::Mosquitto(MosquittoOptions options) : options_(std::move(options)) {}

// The broker ends first; the relays then join their threads while broker_pid_, which they point
// to, still exists.
Mosquitto::~Mosquitto() {
  Stop();
  relays_.clear();
}

// Returns 0 for a listener that was not requested. The IPv6 listener has no relay, so tls6_port()
// reads ports_ directly instead of coming through here.
int Mosquitto::public_port(Listener l) const {
  if (!namespaced()) return ports_[l];
  // With a namespace, the relays hold the public ports in listener order.
  return ports_[l] == 0 ? 0 : relay_ports_[l];
}

bool Mosquitto::WriteFiles() {
  const std::string log = dir_.File("setup.log");
  // The path ends in a slash, so file names are appended to it directly.
  const std::string d = dir_.path();
  auto want = [&](Listener l) {
    switch (l) {
      case kTcp: return options_.tcp;
      case kTls:
      case kTlsWrongHost: return options_.tls;
      case kWebSocket: return options_.websocket;
      case kAuth: return !options_.user.empty();
      case kTls6: return options_.tls_ipv6;
      case kMutualTls: return options_.mutual_tls;
      case kWebSocketTls: return options_.websocket_tls;
      default: return false;
    }
  };
  for (int l = 0; l < kListenerCount; ++l) {
    // A port left at 0 marks an absent listener for the rest of the class. With default options
    // only kTcp gets a port; `tls` alone accounts for two, the matching and the wrong-host
    // listener.
    if (want(static_cast<Listener>(l))) ports_[l] = FreePort();
  }

  const bool server_certificate = options_.tls || options_.tls_ipv6 || options_.mutual_tls || options_.websocket_tls;
  if (server_certificate) {
    // The -nodes flag leaves the keys unencrypted, so the broker can load them without a
    // passphrase prompt.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    bool ok = Run(absl::StrCat("cd ", d, " && openssl req -x509 ", ec,
                               " -keyout ca.key -out ca.crt -days 2 -subj /CN=gateway-test-ca"),
                  log);
    // Both certificates chain to the same CA and differ in the host they name, so a client that
    // trusts the CA can reject "wrong" only through its host name check.
    for (const auto& [name, host] : {std::pair<std::string, std::string>{"server", "DNS:localhost,IP:127.0.0.1,IP:::1"},
                                     {"wrong", "DNS:wrong.example"}}) {
      WriteFile(d + name + ".ext", "subjectAltName=" + host + "\n");
      // After a failure the remaining commands are skipped, so setup.log ends with the output of
      // the one that failed.
      ok = ok && Run(absl::StrCat("cd ", d, " && openssl req ", ec, " -keyout ", name,
                                  ".key -out ", name, ".csr -subj /CN=", name,
                                  " && openssl x509 -req -in ", name,
                                  ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out ",
                                  name, ".crt -extfile ", name, ".ext"),
                     log);
    }
    if (options_.mutual_tls) {
      // Client certificates from a CA of their own, and one from a CA the
      // broker does not know.
      for (const auto& [ca, name] : {std::pair<std::string, std::string>{"client-ca", "client"},
                                     {"stranger-ca", "stranger"}}) {
        ok = ok && Run(absl::StrCat("cd ", d, " && openssl req -x509 ", ec, " -keyout ", ca, ".key -out ", ca,
                                    ".crt -days 2 -subj /CN=", ca, " && openssl req ", ec, " -keyout ", name,
                                    ".key -out ", name, ".csr -subj /CN=", name, " && openssl x509 -req -in ",
                                    name, ".csr -CA ", ca, ".crt -CAkey ", ca, ".key -CAcreateserial -days 2 -out ",
                                    name, ".crt && chmod 600 ", name, ".key"),
                       log);
      }
    }
    if (!ok) return false;
  }
  if (!options_.user.empty()) {
    // Without its -c flag mosquitto_passwd updates an existing file, so an empty one has to be
    // there first.
    WriteFile(d + "passwd", "");
    if (!Run(absl::StrCat("mosquitto_passwd -b ", d, "passwd '", options_.user, "' '",
                          options_.password, "'"),
             log)) {
      return false;
    }
  }

  std::string conf;
  if (::geteuid() == 0) conf += "user root\n";  // else it drops to "mosquitto"
  // Per-listener settings bind allow_anonymous and password_file to the listener above them, so
  // the password listener can refuse anonymous clients while the others admit them. Logging to
  // stderr is what feeds Log().
  conf += "per_listener_settings true\nlog_dest stderr\nlog_type all\n";
  if (options_.max_packet_size > 0) absl::StrAppend(&conf, "max_packet_size ", options_.max_packet_size, "\n");
  if (options_.persistence) {
    absl::StrAppend(&conf, "persistence true\nautosave_interval 1\npersistence_location ", d, "\n");
  }
  if (options_.tcp) absl::StrAppend(&conf, "listener ", ports_[kTcp], " 127.0.0.1\nallow_anonymous true\n");
  if (options_.tls) {
    absl::StrAppend(&conf, "listener ", ports_[kTls], " 127.0.0.1\nallow_anonymous true\n",
                    "cafile ", d, "ca.crt\ncertfile ", d, "server.crt\nkeyfile ", d, "server.key\n");
    absl::StrAppend(&conf, "listener ", ports_[kTlsWrongHost], " 127.0.0.1\nallow_anonymous true\n",
                    "cafile ", d, "ca.crt\ncertfile ", d, "wrong.crt\nkeyfile ", d, "wrong.key\n");
  }
  if (options_.websocket) {
    absl::StrAppend(&conf, "listener ", ports_[kWebSocket],
                    "\nprotocol websockets\nallow_anonymous true\n");
  }
  if (options_.tls_ipv6) {
    absl::StrAppend(&conf, "listener ", ports_[kTls6], " ::1\nallow_anonymous true\n",
                    "cafile ", d, "ca.crt\ncertfile ", d, "server.crt\nkeyfile ", d, "server.key\n");
  }
  if (options_.mutual_tls) {
    // The cafile here is the client CA, not the one that signed the server certificate: it decides
    // which client certificates are accepted, so "client" passes and "stranger" does not.
    absl::StrAppend(&conf, "listener ", ports_[kMutualTls], " 127.0.0.1\nallow_anonymous true\n",
                    "cafile ", d, "client-ca.crt\ncertfile ", d, "server.crt\nkeyfile ", d, "server.key\n",
                    "require_certificate true\n");
  }
  if (options_.websocket_tls) {
    absl::StrAppend(&conf, "listener ", ports_[kWebSocketTls], "\nprotocol websockets\nallow_anonymous true\n",
                    "cafile ", d, "ca.crt\ncertfile ", d, "server.crt\nkeyfile ", d, "server.key\n");
  }
  // Port 0 followed by a path is mosquitto's form for a Unix socket listener.
  if (options_.unix_socket) absl::StrAppend(&conf, "listener 0 ", unix_path(), "\nallow_anonymous true\n");
  if (!options_.user.empty()) {
    absl::StrAppend(&conf, "listener ", ports_[kAuth], " 127.0.0.1\nallow_anonymous false\n",
                    "password_file ", d, "passwd\n");
  }
  WriteFile(d + "mosquitto.conf", conf);

  if (namespaced()) {
    for (int l = 0; l < kListenerCount; ++l) {
      // Relays speak IPv4 loopback on both sides, so the ::1 listener gets none.
      if (ports_[l] == 0 || l == kTls6) continue;
      relay_ports_[l] = FreePort();
      // No broker runs yet and the PID is still 0; the relay needs it only when a connection
      // arrives.
      relays_.push_back(std::make_unique<NamespaceRelay>(relay_ports_[l], ports_[l], &broker_pid_));
      if (!relays_.back()->ok()) return false;
    }
  }
  return true;
}

// One pass over the requested listeners, false at the first that fails. The Unix socket is judged
// by its file alone, without connecting.
bool Mosquitto::Accepting() const {
  for (int l = 0; l < kListenerCount; ++l) {
    if (ports_[l] == 0) continue;
    const int fd = l == kTls6 ? Connect6(ports_[l]) : Connect127(public_port(static_cast<Listener>(l)));
    if (fd < 0) return false;
    if (namespaced()) {
      // A relay accepts at once; wait until it reaches the broker, which
      // closes an idle relay connection only after its own timeout.
      pollfd p{fd, POLLIN, 0};
      // An MQTT broker does not speak first, so a readable socket means the relay hung up. A poll
      // result of 0 means the connection held for 50 ms and counts as reached.
      const bool closed = ::poll(&p, 1, 50) == 1;
      ::close(fd);
      if (closed) return false;
    } else {
      ::close(fd);
    }
  }
  return !options_.unix_socket || std::filesystem::exists(unix_path());
}

bool Mosquitto::Start(absl::Duration timeout) {
  if (!files_written_) {
    if (!WriteFiles()) {
      setup_log_ = ReadFile(dir_.File("setup.log"));
      return false;
    }
    files_written_ = true;
  }
  std::error_code ignored;
  // A killed broker leaves its socket file behind, and Accepting would take that for a listener of
  // the new run.
  std::filesystem::remove(unix_path(), ignored);
  std::vector<std::string> argv = {"/usr/sbin/mosquitto", "-c", dir_.File("mosquitto.conf"), "-v"};
  if (namespaced()) {
    if (::geteuid() != 0) {
      setup_log_ = "a WebSocket listener needs root for its network namespace\n";
      return false;
    }
    // A new namespace starts with loopback down, hence the ip command. unshare and the shell's
    // exec both replace the process in place, so the child's PID becomes the broker's own, as the
    // signals and the relays' /proc lookup require.
    argv = {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
            "ip link set lo up && exec /usr/sbin/mosquitto -c " + dir_.File("mosquitto.conf") + " -v"};
  }
  process_ = std::make_unique<Subprocess>(argv);
  broker_pid_ = process_->pid();
  // An exit also ends the wait, so a rejected configuration fails promptly instead of using up the
  // timeout; the second check separates that case from success.
  return Eventually([&] { return !process_->Running() || Accepting(); }, timeout) &&
         process_->Running();
}

// Does nothing without a process. The output is read after the child has ended, to include its
// last lines, and before reset drops the object that provides it.
void Mosquitto::Stop() {
  if (process_ == nullptr) return;
  process_->Stop(absl::Seconds(5));
  earlier_log_ += process_->Stderr();
  process_.reset();
}

bool Mosquitto::Freeze() {
  if (process_ == nullptr) return false;
  process_->Signal(SIGSTOP);
  return true;
}

bool Mosquitto::Thaw() {
  if (process_ == nullptr) return false;
  process_->Signal(SIGCONT);
  return true;
}

// Waits for the process to be collected, so that its output is complete and its ports are released
// before another Start.
void Mosquitto::Kill() {
  if (process_ == nullptr) return;
  process_->Signal(SIGKILL);
  process_->Wait(absl::Seconds(10));
  earlier_log_ += process_->Stderr();
  process_.reset();
}

bool Mosquitto::Running() const { return process_ != nullptr && process_->Running(); }

// Joined in order of time: setup errors, ended runs, then the current run.
std::string Mosquitto::Log() const {
  return setup_log_ + earlier_log_ + (process_ != nullptr ? process_->Stderr() : "");
}

// Searches all runs, so after a restart a line from an earlier run matches at once.
bool Mosquitto::WaitForLog(const std::string& text, absl::Duration timeout) const {
  return Eventually([&] { return Log().find(text) != std::string::npos; }, timeout);
}

}  // namespace gateway::testing
