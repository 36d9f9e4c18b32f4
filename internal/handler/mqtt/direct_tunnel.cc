/*
 * Relays connections from this process to one fixed TCP or Unix target and turns dial failures
 * into readable text. Start opens a loopback listener and an accept thread; AcceptLoop admits a
 * peer, sends the 200 line and puts a Link on links_. The link's serve thread reads the request
 * head, dials, and copies client to target while a second thread copies back. mu_ guards links_
 * and last_error_. Teardown must end the accept thread first, then the links, and close the
 * listener and pipe last.
 */
#include "internal/handler/mqtt/direct_tunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace gateway::broker {
namespace {

// How long the target may take to accept, and the client to send its
// request head.
constexpr int kDialTimeoutMs = 5000;
constexpr int kRequestTimeoutMs = 10000;
// A CONNECT request head is one line and a Host header; anything longer is
// not our client.
constexpr size_t kMaxRequestHead = 8192;
constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Lower-cases the first letter so the text fits after a prefix: "Connection refused" becomes
// "connection refused". tolower is undefined for negative char values, hence the cast.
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

// Moves bytes one way until end of input or an error. End of input closes only the write side of
// `to`, so the opposite direction can still deliver its remaining data.
void Copy(int from, int to) {
  char buffer[16384];
  bool failed = false;
  while (!failed) {
    const ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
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
  // After an error both sockets are shut down fully, which also wakes the Copy running in the
  // other direction; otherwise it could stay blocked in read.
  if (failed) {
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }
}

// Reads up to the end of the request head; false on timeout, EOF or a head
// too long.
bool ReadRequestHead(int fd) {
  std::string head;
  char buffer[512];
  while (!absl::StrContains(head, "\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kRequestTimeoutMs) <= 0) return false;
    // Only the head is taken: what follows it belongs to the broker.
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_PEEK);
    if (n <= 0) return false;
    const std::string peeked = head + std::string(buffer, n);
    const size_t end = peeked.find("\r\n\r\n");
    // The blank line may straddle two reads: with 70 bytes in head ending in CR LF CR, and LF plus
    // "ping" peeked, end is 67 and take is 67 + 4 - 70 = 1, so "ping" stays in the socket for
    // Copy.
    const size_t take = end == std::string::npos ? n : end + 4 - head.size();
    if (::recv(fd, buffer, take, 0) != static_cast<ssize_t>(take)) return false;
    head.append(buffer, take);
    if (head.size() > kMaxRequestHead) return false;
  }
  return absl::StartsWith(head, "CONNECT ");
}

// Non-blocking mode lets poll bound the wait. The old flags come back on success because Copy
// relies on blocking reads and sends; on failure DialTcp closes the socket.
int ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len, int timeout_ms,
                       std::string* error) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, timeout_ms);
    if (rc == 0) {
      *error = "i/o timeout";
      return -1;
    }
    // poll reports the socket writable for a refused connect too; SO_ERROR tells which it was.
    int err = 0;
    socklen_t err_len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) {
      *error = absl::StrCat("connect: ", ErrnoText(err));
      return -1;
    }
    rc = 0;
  } else if (rc != 0) {
    *error = absl::StrCat("connect: ", ErrnoText(errno));
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return 0;
}

}  // namespace

int DialTcp(const std::string& host, int port, int timeout_ms, std::string* error) {
  const std::string host_port = absl::StrContains(host, ':') ? absl::StrCat("[", host, "]:", port)
                                                             : absl::StrCat(host, ":", port);
  const std::string prefix = absl::StrCat("dial tcp ", host_port, ": ");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    *error = absl::StrCat(prefix, "lookup ", host, ": ",
                          rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
    return -1;
  }
  // Holds the reason of the latest failed address. It reaches the caller only if no address
  // connects, so a success after a refused first address leaves `error` untouched.
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = absl::StrCat("socket: ", ErrnoText(errno));
      continue;
    }
    if (ConnectWithTimeout(fd, a->ai_addr, a->ai_addrlen, timeout_ms, &last) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) *error = prefix + last;
  return fd;
}

struct DirectTunnel::Link {
  int client_fd = -1;
  int target_fd = -1;
  std::atomic<bool> done{false};
  std::thread serve, down;

  ~Link() {
    ::shutdown(client_fd, SHUT_RDWR);
    if (target_fd >= 0) ::shutdown(target_fd, SHUT_RDWR);
    // serve comes first because it is the thread that starts down. The descriptors are closed only
    // after both joins, so neither thread can touch a number the kernel has handed out again.
    if (serve.joinable()) serve.join();
    if (down.joinable()) down.join();
    ::close(client_fd);
    if (target_fd >= 0) ::close(target_fd);
  }
};

absl::StatusOr<std::unique_ptr<DirectTunnel>> DirectTunnel::Start(Target target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(absl::StrCat("socket: ", ErrnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // sin_port is still 0 here, so bind lets the kernel pick a free port and getsockname reads it
  // back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return absl::InternalError(absl::StrCat("tunnel listen: ", ErrnoText(err)));
  }
  std::unique_ptr<DirectTunnel> tunnel(new DirectTunnel(std::move(target), fd, ntohs(addr.sin_port)));
  // The tunnel already owns fd: if this fails, its destructor closes the listener and skips the
  // thread and pipe, which do not exist yet.
  if (::pipe2(tunnel->wake_pipe_, O_CLOEXEC) != 0) {
    return absl::InternalError(absl::StrCat("pipe: ", ErrnoText(errno)));
  }
  tunnel->accept_thread_ = std::thread([t = tunnel.get()] { t->AcceptLoop(); });
  return tunnel;
}

DirectTunnel::DirectTunnel(Target target, int listen_fd, int port)
    : target_(std::move(target)), listen_fd_(listen_fd), port_(port) {}

DirectTunnel::~DirectTunnel() {
  stopping_ = true;
  if (wake_pipe_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wake_pipe_[1], &byte, 1);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mu_);
    links.swap(links_);
  }
  links.clear();  // joins their threads, which may still want mu_
  ::close(listen_fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

std::string DirectTunnel::proxy() const { return absl::StrCat("127.0.0.1:", port_); }

std::string DirectTunnel::last_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

void DirectTunnel::AcceptLoop() {
  while (!stopping_) {
    // The wait has no time limit, so the destructor's byte in the pipe is what ends it on an idle
    // tunnel. The byte is not read out, so the pipe stays readable.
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
    // The client reads the answer right after sending its request.
    (void)!::send(conn, kEstablished, sizeof(kEstablished) - 1, MSG_NOSIGNAL);
    std::lock_guard<std::mutex> lock(mu_);
    // Finished links are reaped here, when the next connection is admitted. Destroying one joins
    // its serve thread while mu_ is held, which cannot deadlock because Serve sets done after its
    // last use of mu_.
    links_.remove_if([](const std::unique_ptr<Link>& l) { return l->done.load(); });
    auto link = std::make_unique<Link>();
    link->client_fd = conn;
    Link* l = link.get();
    links_.push_back(std::move(link));
    l->serve = std::thread([this, l] { Serve(l); });
  }
}

void DirectTunnel::Serve(Link* link) {
  std::string error;
  int target = -1;
  if (!ReadRequestHead(link->client_fd)) {
    ::shutdown(link->client_fd, SHUT_RDWR);
    link->done = true;
    return;
  }
  target = Dial(&error);
  {
    // Stored before the client socket is shut down or any reply is relayed, so a caller that sees
    // its connection end can read the matching reason. A successful dial stores the empty string.
    std::lock_guard<std::mutex> lock(mu_);
    last_error_ = error;
  }
  if (target < 0) {
    ::shutdown(link->client_fd, SHUT_RDWR);
    link->done = true;
    return;
  }
  link->target_fd = target;
  link->down = std::thread([link] { Copy(link->target_fd, link->client_fd); });
  Copy(link->client_fd, link->target_fd);
  if (link->down.joinable()) link->down.join();
  link->done = true;
}

int DirectTunnel::Dial(std::string* error) const {
  if (!target_.unix_path.empty()) {
    const std::string prefix = absl::StrCat("dial unix ", target_.unix_path, ": ");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0) {
      *error = absl::StrCat(prefix, "socket: ", ErrnoText(errno));
      return -1;
    }
    // One byte must remain for the terminating zero, which the zeroed addr supplies: with a
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (target_.unix_path.size() >= sizeof(addr.sun_path)) {
      ::close(fd);
      *error = absl::StrCat(prefix, "connect: invalid argument");
      return -1;
    }
    std::memcpy(addr.sun_path, target_.unix_path.data(), target_.unix_path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      *error = absl::StrCat(prefix, "connect: ", ErrnoText(errno));
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return DialTcp(target_.host, target_.port, kDialTimeoutMs, error);
}

// Looks for the other end of the accepted connection among this process's descriptors. With the
// client on port 50000 and the tunnel on 40000, the client's socket has local 50000 and remote
// 40000, the mirror of what accepted_fd shows. If the addresses or the descriptor directory cannot
// be read, the answer is false.
bool DirectTunnel::PeerIsThisProcess(int accepted_fd) const {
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
    // Skips "." and "..", which are no numbers, and the tunnel's own two sockets. Files, pipes and
    // unconnected sockets drop out when the calls below fail.
    if (end == entry->d_name || *end != '\0' || fd == accepted_fd || fd == listen_fd_) continue;
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof(mine), theirs_len = sizeof(theirs);
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
      continue;
    }
    if (SameInet(mine, peer) && SameInet(theirs, local)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace gateway::broker
