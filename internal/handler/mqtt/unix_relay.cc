/*
 * Accepts loopback TCP connections and splices each one that passes the peer check to a new Unix
 * socket connection. Start binds the listener and launches AcceptLoop, which checks the peer and
 * hands the descriptor to Relay. Relay dials the socket and creates a Link, whose two threads run
 * Copy, one per direction. The accept thread and callers share last_error_ and links_ under mu_;
 * the copy threads touch only their own Link. Shutdown depends on order: the accept thread ends
 * first, then the links, then the listener and the pipe.
 */
#include "internal/handler/mqtt/unix_relay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace gateway::broker {

// Owns both descriptors and both copy threads of one connection. `running` starts at 2 and each
// Copy takes one off as its last step, so 0 means both directions are done.
struct UnixSocketRelay::Link {
  int tcp_fd = -1;
  int unix_fd = -1;
  std::atomic<int> running{2};
  std::thread up, down;

  void Shutdown() {
    ::shutdown(tcp_fd, SHUT_RDWR);
    ::shutdown(unix_fd, SHUT_RDWR);
  }
  ~Link() {
    // The shutdown wakes threads blocked in read or send, so the joins can finish. The descriptors
    // are closed only after the joins; closed earlier, their numbers could be reused while a
    // thread still works on them.
    Shutdown();
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
    ::close(tcp_fd);
    ::close(unix_fd);
  }
};

namespace {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool SameInet(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != AF_INET || b.ss_family != AF_INET) return false;
  const auto& x = reinterpret_cast<const sockaddr_in&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in&>(b);
  return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// Copies `from` to `to`. The end of `from` is passed on as a half close;
// a failure ends both directions.
void Copy(int from, int to, std::atomic<int>& running) {
  char buffer[16384];
  bool failed = false;
  while (!failed) {
    const ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      failed = true;
      break;
    }
    // send may take only part of the data: if 10000 of 16384 bytes go out, the next round sends
    // the remaining 6384 from offset 10000.
    for (ssize_t done = 0; done < n;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by
      // default end the whole process.
      const ssize_t w = ::send(to, buffer + done, n - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      done += w;
    }
  }
  ::shutdown(to, SHUT_WR);
  if (failed) {
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }
  running.fetch_sub(1);
}

}  // namespace

absl::StatusOr<std::unique_ptr<UnixSocketRelay>> UnixSocketRelay::Start(std::string socket_path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(absl::StrCat("socket: ", ErrnoText(errno)));
  // The port stays 0, so the kernel picks one at bind; getsockname then writes it back into `addr`
  // for the constructor.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return absl::InternalError(absl::StrCat("relay listen: ", ErrnoText(err)));
  }
  std::unique_ptr<UnixSocketRelay> relay(
      new UnixSocketRelay(std::move(socket_path), fd, ntohs(addr.sin_port)));
  if (::pipe2(relay->wake_pipe_, O_CLOEXEC) != 0) {
    // On this return the relay's destructor closes the listener; the pipe ends are still -1 and no
    // thread has started, so it skips both.
    return absl::InternalError(absl::StrCat("pipe: ", ErrnoText(errno)));
  }
  relay->accept_thread_ = std::thread([r = relay.get()] { r->AcceptLoop(); });
  return relay;
}

UnixSocketRelay::UnixSocketRelay(std::string socket_path, int listen_fd, int port)
    : socket_path_(std::move(socket_path)), listen_fd_(listen_fd), port_(port) {}

UnixSocketRelay::~UnixSocketRelay() {
  stopping_ = true;
  if (wake_pipe_[1] >= 0) {
    // AcceptLoop polls without a timeout, so setting stopping_ alone wouldn't wake it; the byte
    // makes the pipe readable.
    const char byte = 0;
    (void)!::write(wake_pipe_[1], &byte, 1);
  }
  // Joined before the links are cleared, so no new link can be added afterwards.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each Link joins its threads here with mu_ held. That can't deadlock, because Copy never
    // takes mu_.
    links_.clear();
  }
  ::close(listen_fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

std::string UnixSocketRelay::uri() const { return absl::StrCat("tcp://127.0.0.1:", port_); }

std::string UnixSocketRelay::last_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

void UnixSocketRelay::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (!PeerIsThisProcess(conn)) {
      ::close(conn);
      continue;
    }
    Relay(conn);
  }
}

// Looks through this process's open descriptors for the client end of the accepted connection. A
// failed lookup counts as "not ours", so the connection is dropped.
bool UnixSocketRelay::PeerIsThisProcess(int accepted_fd) const {
  sockaddr_storage peer{}, local{};
  socklen_t len = sizeof(peer);
  if (::getpeername(accepted_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  len = sizeof(local);
  if (::getsockname(accepted_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which aren't numbers, and the relay's own two sockets.
    if (end == entry->d_name || *end != '\0' || fd == accepted_fd || fd == listen_fd_) continue;
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof(mine), theirs_len = sizeof(theirs);
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
      continue;
    }
    // The client end sees the addresses swapped. If the accepted socket has peer port 50000 and
    // local port 40000, the match is a descriptor with local port 50000 and remote port 40000.
    if (SameInet(mine, peer) && SameInet(theirs, local)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void UnixSocketRelay::Relay(int tcp_fd) {
  const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string error;
  if (unix_fd < 0) {
    error = absl::StrCat("dial unix ", socket_path_, ": socket: ", ErrnoText(errno));
  } else if (socket_path_.size() >= sizeof(addr.sun_path)) {
    error = absl::StrCat("dial unix ", socket_path_, ": connect: invalid argument");
  } else {
    std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
    if (::connect(unix_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      error = absl::StrCat("dial unix ", socket_path_, ": connect: ", ErrnoText(errno));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  ReapFinished();
  // Set before tcp_fd is closed, so a client that has seen the close finds the cause in
  // last_error(). A success stores an empty string and clears the earlier cause.
  last_error_ = error;
  if (!error.empty()) {
    if (unix_fd >= 0) ::close(unix_fd);
    ::close(tcp_fd);
    return;
  }
  auto link = std::make_unique<Link>();
  link->tcp_fd = tcp_fd;
  link->unix_fd = unix_fd;
  // The raw pointer stays valid when the unique_ptr moves into links_, and the Link's destructor
  // joins both threads before the object goes away.
  Link* l = link.get();
  l->up = std::thread([l] { Copy(l->tcp_fd, l->unix_fd, l->running); });
  l->down = std::thread([l] { Copy(l->unix_fd, l->tcp_fd, l->running); });
  links_.push_back(std::move(link));
}

void UnixSocketRelay::ReapFinished() {
  // Runs when a new connection is relayed, so a finished link keeps its descriptors until then or
  // until the relay is destroyed. Erasing it joins threads that have already made their last
  // decrement.
  links_.remove_if([](const std::unique_ptr<Link>& link) { return link->running.load() == 0; });
}

}  // namespace gateway::broker
