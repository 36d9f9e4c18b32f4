/*
 * Tries the directory lock without waiting and looks for its holder only when another open
 * description has it. LockConfigDir then takes device and inode from the descriptor, and
 * FlockHolder searches the text of /proc/locks for that pair. The lookup only fills in the
 * message: the error is returned with or without a pid.
 */
#include "config/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace gateway::config {

std::optional<pid_t> FlockHolder(std::string_view proc_locks, dev_t dev, ino_t ino) {
  // "1: FLOCK  ADVISORY  WRITE 25134 fe:00:10953387 0 EOF", the device's
  // major and minor in hexadecimal.
  for (absl::string_view line : absl::StrSplit(absl::string_view(proc_locks.data(), proc_locks.size()), '\n')) {
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
    // A lock someone waits for reads "1: -> FLOCK ..." and is skipped.
    if (fields.size() < 6 || fields[1] != "FLOCK") continue;
    std::vector<absl::string_view> id = absl::StrSplit(fields[5], ':');
    if (id.size() != 3) continue;
    unsigned int major = 0, minor = 0;
    uint64_t inode = 0;
    int64_t pid = 0;
    // Device numbers parse as hexadecimal, inode and pid as decimal: fe:00:10953387 gives major
    // 254, minor 0, inode 10953387.
    if (!absl::SimpleHexAtoi(id[0], &major) || !absl::SimpleHexAtoi(id[1], &minor) ||
        !absl::SimpleAtoi(id[2], &inode) || !absl::SimpleAtoi(fields[4], &pid)) {
      continue;
    }
    if (makedev(major, minor) == dev && inode == ino && pid > 0) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

absl::Status LockConfigDir(const std::string& dir) {
  // A flock belongs to the open file description, so without O_CLOEXEC a program executed by this
  // process could keep the lock after the process ends.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return absl::OkStatus();
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return absl::OkStatus();  // kept open on purpose
  // Saved first, since fstat and close may overwrite errno.
  const int err = errno;
  struct stat st;
  const bool have_stat = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (err != EWOULDBLOCK) return absl::OkStatus();  // a file system without locks
  std::string holder = "pid unknown";
  if (have_stat) {
    std::ifstream in("/proc/locks");
    std::stringstream text;
    text << in.rdbuf();
    if (std::optional<pid_t> pid = FlockHolder(text.str(), st.st_dev, st.st_ino)) holder = absl::StrCat("pid ", *pid);
  }
  return absl::FailedPreconditionError(
      absl::StrCat("Another instance is already running with the configuration directory ", dir, " (", holder, ")"));
}

}  // namespace gateway::config
