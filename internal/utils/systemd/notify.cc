#include "internal/utils/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace gateway::systemd {
namespace {

void Send(const std::string& message) {
  // Returns 0 without NOTIFY_SOCKET and a negative errno when sending
  // fails; neither is worth more than dropping the message.
  (void)sd_notify(/*unset_environment=*/0, message.c_str());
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
  if (sd_watchdog_enabled(/*unset_environment=*/0, &usec) <= 0 || usec == 0) return std::nullopt;
  return absl::Microseconds(usec) / 2;
}

void NotifyWatchdog() { Send("WATCHDOG=1"); }

}  // namespace gateway::systemd
