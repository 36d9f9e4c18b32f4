// Readiness, status and watchdog messages to the service manager.
//
//   gateway::systemd::NotifyReady("pulling every 5 s from localhost:50100 to tarvo/data");
//   if (auto interval = gateway::systemd::WatchdogInterval()) {
//     // from the event loop, at least every *interval while it is alive:
//     gateway::systemd::NotifyWatchdog();
//   }
//
// systemd passes the socket to send to in NOTIFY_SOCKET (a path, or an
// abstract name starting with '@'). Without it every call is a quiet no-op,
// and a message that cannot be sent is dropped: nothing here fails or logs,
// since the daemon must run the same under a terminal, a test or another
// supervisor. A call never waits: with the manager's socket queue full, the
// message is dropped.
// The environment is left as it is, so the calls can be repeated for the
// life of the process.
//
// A status is one line of text shown by `systemctl status`: line breaks and
// other control characters in it become spaces (a status built from
// configuration values must not add fields such as READY=1 of its own), and
// it is cut to kMaxStatusBytes, on a UTF-8 character boundary, because the
// service manager ignores a whole message that does not fit its buffer,
// including the READY=1 in front of it.
//
// Thread safety: every function may be called from any thread at any time.
#ifndef GATEWAY_INTERNAL_UTILS_SYSTEMD_NOTIFY_H_
#define GATEWAY_INTERNAL_UTILS_SYSTEMD_NOTIFY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace gateway::systemd {

inline constexpr size_t kMaxStatusBytes = 1024;

// "READY=1\nSTATUS=<status>": start-up is done.
void NotifyReady(std::string_view status);

// "STATUS=<status>".
void NotifyStatus(std::string_view status);

// How often to ping: half the watchdog timeout systemd set for this process
// (WATCHDOG_USEC, and WATCHDOG_PID when set must be this process), else
// nullopt, in which case NotifyWatchdog need not be called at all.
std::optional<absl::Duration> WatchdogInterval();

// "WATCHDOG=1": the caller's loop is alive.
void NotifyWatchdog();

// The status as it is sent: control characters replaced, length cut.
std::string StatusText(std::string_view status);

}  // namespace gateway::systemd

#endif  // GATEWAY_INTERNAL_UTILS_SYSTEMD_NOTIFY_H_
