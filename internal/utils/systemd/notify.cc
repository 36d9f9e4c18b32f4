#include "internal/utils/systemd/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace gateway::systemd {
namespace {

// The notify protocol is one datagram to the socket named in NOTIFY_SOCKET;
// it is sent here directly rather than through libsystemd, which would load
// seven more shared libraries into the daemon for this one call.
void Send(const std::string& message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return;
  const size_t length = std::strlen(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path, or an abstract name written with a leading '@'.
  if (length < 2 || length >= sizeof(addr.sun_path) || (name[0] != '/' && name[0] != '@')) return;
  std::memcpy(addr.sun_path, name, length);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t addr_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // A message that cannot be sent is dropped: nothing here may fail or block.
  ssize_t sent;
  do {
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                    addr_length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
}

// A decimal number without sign or anything around it.
bool ParseUnsigned(const char* text, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::string StatusText(std::string_view status) {
  size_t length = status.size();
  if (length > kMaxStatusBytes) {
    length = kMaxStatusBytes;
    // Back up over continuation bytes so no character is split.
    while (length > 0 && (static_cast<unsigned char>(status[length]) & 0xC0) == 0x80) --length;
  }
  std::string text(status.substr(0, length));
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return text;
}

void NotifyReady(std::string_view status) { Send("READY=1\nSTATUS=" + StatusText(status)); }

void NotifyStatus(std::string_view status) { Send("STATUS=" + StatusText(status)); }

std::optional<absl::Duration> WatchdogInterval() {
  uint64_t usec = 0;
  if (!ParseUnsigned(std::getenv("WATCHDOG_USEC"), &usec) || usec == 0) return std::nullopt;
  // Set for another process (the variables were inherited): not ours.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    uint64_t watched = 0;
    if (!ParseUnsigned(pid, &watched) || watched != static_cast<uint64_t>(::getpid())) return std::nullopt;
  }
  return absl::Microseconds(static_cast<int64_t>(usec)) / 2;
}

void NotifyWatchdog() { Send("WATCHDOG=1"); }

}  // namespace gateway::systemd
