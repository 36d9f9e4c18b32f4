/*
 * Runs a small HTTP server over raw sockets on one thread of its own. The constructor binds and
 * listens, then starts the thread, which accepts a connection, reads one request, stores it and
 * answers as mode_ says. Test threads read the stored requests through copies made under mu_, and
 * stopping_ is how the destructor ends the loops. Polls are cut to 50 ms so that the loops look at
 * stopping_ again soon.
 */
#include "tests/logger/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"

namespace gateway::testing {
namespace {

// Waits up to 50 ms for `fd` to be readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hangup or an error also makes poll return above 0, so the caller's next read sees the end
  // instead of waiting on.
  return ::poll(&p, 1, 50) > 0;
}

}  // namespace

Collector::Collector(Mode mode, absl::Duration delay) : mode_(mode), delay_(delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once listen_fd_ listens and port_ is set. Clients that connect before accept4
  // runs wait in the backlog.
  thread_ = std::thread([this] { Serve(); });
}

Collector::~Collector() {
  // The flag must be set before join, or Serve would not end; the socket is closed once the thread
  // no longer polls it.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string Collector::Dsn(const std::string& key) const {
  return absl::StrCat("http://", key, "@127.0.0.1:", port_, "/42");
}

std::vector<Collector::Request> Collector::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

nlohmann::json Collector::Event(const Request& request) {
  std::vector<std::string> lines = absl::StrSplit(request.body, '\n');
  // A short body gives JSON null; a third line that doesn't parse gives a discarded value, not an
  // exception.
  if (lines.size() < 3) return nullptr;
  return nlohmann::json::parse(lines[2], nullptr, /*allow_exceptions=*/false);
}

void Collector::Serve() {
  while (!stopping_) {
    if (!Readable(listen_fd_)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void Collector::Handle(int fd) {
  absl::SleepFor(delay_);
  std::string data;
  size_t header_end = std::string::npos;
  size_t body_length = 0;
  Request request;
  char buf[8192];
  while (!stopping_) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::vector<std::string> lines = absl::StrSplit(data.substr(0, header_end), "\r\n");
        std::vector<std::string> first = absl::StrSplit(lines[0], ' ');
        request.method = first[0];
        if (first.size() > 1) request.target = first[1];
        for (size_t i = 1; i < lines.size(); ++i) {
          const size_t colon = lines[i].find(':');
          if (colon == std::string::npos) continue;
          request.headers[absl::AsciiStrToLower(lines[i].substr(0, colon))] =
              std::string(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
        }
        (void)absl::SimpleAtoi(request.headers["content-length"], &body_length);
        // Moves from the blank line's first byte to the body's: a match at 60 becomes 64, and with
        // a length of 10 the request is complete at 74 bytes.
        header_end += 4;
      }
    }
    if (header_end != std::string::npos && data.size() >= header_end + body_length) break;
    if (!Readable(fd)) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  // Stopping can leave header_end at npos, where substr would throw.
  if (stopping_) return;
  request.body = data.substr(header_end, body_length);
  {
    // Stored before any reply goes out, so a client that has its answer finds its request in
    // Requests().
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  if (mode_ == Mode::kEndlessBody || mode_ == Mode::kEndlessHeaders || mode_ == Mode::kTrickle) {
    Stream(fd);
    return;
  }
  if (mode_ == Mode::kNeverAnswer) {
    while (!stopping_) {
      if (Readable(fd) && ::read(fd, buf, sizeof buf) <= 0) return;
    }
    return;
  }
  const std::string reply = mode_ == Mode::kAnswer
                                ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
                                : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, reply.data(), reply.size());
}

void Collector::Stream(int fd) {
  std::string start = "HTTP/1.1 200 OK\r\n";
  std::string chunk;
  switch (mode_) {
    case Mode::kEndlessBody:
      start += "Content-Type: application/json\r\nContent-Length: 2000000000\r\n\r\n";
      chunk.assign(64 * 1024, '{');
      break;
    case Mode::kEndlessHeaders:
      // No blank line is sent, so the header section stays open; one chunk is 512 lines of 129
      // bytes, 66048 in all.
      for (int i = 0; i < 512; ++i) chunk += "X-Pad: " + std::string(120, 'a') + "\r\n";
      break;
    default:
      start += "X-Slow: ";
      chunk = "a";
      break;
  }
  std::string pending = start;
  while (!stopping_) {
    if (pending.empty()) {
      pending = chunk;
      if (mode_ == Mode::kTrickle) absl::SleepFor(absl::Milliseconds(50));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, which by default
    // would end the test process. Bytes not taken stay in pending.
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client hung up
    pending.erase(0, static_cast<size_t>(n));
  }
}

}  // namespace gateway::testing
