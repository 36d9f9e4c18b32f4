#include "config/inotify.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"

namespace gateway::config {

const uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                            IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

uint32_t KindsOf(uint32_t mask) {
  uint32_t kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreated;
  if (mask & IN_MODIFY) kinds |= kModified;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= kRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= kMovedAway;
  if (mask & IN_ATTRIB) kinds |= kAttributes;
  return kinds;
}

absl::StatusOr<std::unique_ptr<Inotify>> Inotify::Create() {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, "inotify_init1");
  return std::unique_ptr<Inotify>(new Inotify(fd));
}

Inotify::~Inotify() { Close(); }

void Inotify::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

absl::Status Inotify::AddWatch(const std::string& dir, uint32_t mask) {
  // Hold the lock across the call so that an event for the new descriptor
  // never finds the map without it.
  std::lock_guard<std::mutex> lock(mu_);
  int wd = inotify_add_watch(fd_, dir.c_str(), mask);
  if (wd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("inotify_add_watch ", dir));
  dirs_[wd] = dir;
  return absl::OkStatus();
}

absl::Status Inotify::Fill() {
  // One read gives whole events only; the buffer has room for many.
  buffer_.resize(64 * 1024);
  char* buffer = buffer_.data();
  ssize_t n;
  do {
    n = read(fd_, buffer, buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return absl::ErrnoToStatus(errno, "inotify read");
  if (n == 0) return absl::UnavailableError("inotify: end of event stream");

  std::lock_guard<std::mutex> lock(mu_);
  for (ssize_t offset = 0; offset < n;) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof(event));
    const char* name = buffer + offset + sizeof(event);
    offset += sizeof(event) + event.len;

    if (event.mask & IN_Q_OVERFLOW) {
      // The events before the overflow are still handed out first.
      error_ = absl::ResourceExhaustedError("inotify queue overflow");
      break;
    }
    auto dir = dirs_.find(event.wd);
    if (event.mask & IN_IGNORED) {
      // The kernel dropped the watch (its directory is gone).
      if (dir != dirs_.end()) dirs_.erase(dir);
      continue;
    }
    uint32_t kinds = KindsOf(event.mask);
    if (kinds == 0 || dir == dirs_.end()) continue;
    FileEvent out{dir->second, kinds};
    // The name is padded with NULs up to `len`.
    if (event.len > 0 && name[0] != '\0') absl::StrAppend(&out.path, "/", name);
    pending_.push_back(std::move(out));
  }
  return absl::OkStatus();
}

absl::StatusOr<FileEvent> Inotify::Next() {
  while (pending_.empty()) {
    if (!error_.ok()) return error_;
    absl::Status status = Fill();
    if (!status.ok()) error_ = status;
  }
  FileEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

}  // namespace gateway::config
