// One daemon per configuration directory.
//
//   if (absl::Status held = LockConfigDir(ConfigDir()); !held.ok()) {
//     log.Fatal(held.message());
//   }
//
// A second daemon started on the same directory (by hand, to see what it
// does, while the service runs) would pull beside the first one and rotate
// the same log file. LockConfigDir takes an exclusive flock(2) on the
// directory itself, so nothing is created in it, and keeps the descriptor
// open for the life of the process: the kernel drops the lock when the
// process ends, however it ends.
//
// Called once on the main thread at start, before the configuration file is
// read.
#ifndef GATEWAY_CONFIG_INSTANCE_LOCK_H_
#define GATEWAY_CONFIG_INSTANCE_LOCK_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace gateway::config {

// Ok when the lock is ours, and also when the directory does not exist or
// cannot be opened (the configuration code then fails with its own error).
// When another process holds it: FailedPrecondition with
// "Another instance is already running with the configuration directory
// <dir> (pid <pid>)", the pid as /proc/locks names the holder ("pid
// unknown" when it does not).
absl::Status LockConfigDir(const std::string& dir);

// The pid that holds a flock on the file with this device and inode,
// according to `proc_locks` (the text of /proc/locks). Pure.
std::optional<pid_t> FlockHolder(std::string_view proc_locks, dev_t dev, ino_t ino);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_INSTANCE_LOCK_H_
