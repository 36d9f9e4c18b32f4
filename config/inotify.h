// A small wrapper over Linux inotify for watching one or more directories.
//
//   absl::StatusOr<std::unique_ptr<Inotify>> watcher = Inotify::Create();
//   (*watcher)->AddWatch("/etc/tarvo-gateway", kWatchMask);
//   while (true) {
//     absl::StatusOr<FileEvent> event = (*watcher)->Next();  // blocks
//     if (!event.ok()) break;   // overflow, read error or end of stream
//     ...
//   }
//
// An event names the directory entry it concerns as "<watched dir>/<name>",
// or the watched directory itself (as it was added) for notifications about
// the directory. Its kinds are the FileEventKind bits of its notifications.
//
// Thread safety: Next() is meant for one reading thread. AddWatch() may be
// called from another thread while Next() blocks. Close() must not race
// with a blocked Next(): close once the reader is done.
#ifndef GATEWAY_CONFIG_INOTIFY_H_
#define GATEWAY_CONFIG_INOTIFY_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace gateway::config {

// What happened to a directory entry, as a bit set.
enum FileEventKind : uint32_t {
  kCreated = 1u << 0,     // IN_CREATE, IN_MOVED_TO
  kModified = 1u << 1,    // IN_MODIFY
  kRemoved = 1u << 2,     // IN_DELETE, IN_DELETE_SELF
  kMovedAway = 1u << 3,   // IN_MOVED_FROM, IN_MOVE_SELF
  kAttributes = 1u << 4,  // IN_ATTRIB (permissions, owner, time stamps)
};

// Exactly the notifications behind the five kinds; opening, reading and
// closing a file cause none.
extern const uint32_t kWatchMask;

// The kinds of an inotify mask; 0 when it carries none of them.
uint32_t KindsOf(uint32_t inotify_mask);

struct FileEvent {
  std::string path;
  uint32_t kinds = 0;
};

class Inotify {
 public:
  // Fails when the kernel refuses a new instance (e.g. the per-user limit
  // of inotify instances is reached).
  static absl::StatusOr<std::unique_ptr<Inotify>> Create();
  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  absl::Status AddWatch(const std::string& dir, uint32_t mask);

  // The next event that carries at least one kind. Errors: a kernel queue
  // overflow (after the events read before it), a failed read, or the end
  // of the event stream. After an error every later call fails too.
  absl::StatusOr<FileEvent> Next();

  void Close();

 private:
  explicit Inotify(int fd) : fd_(fd) {}
  absl::Status Fill();

  int fd_;
  std::mutex mu_;
  std::map<int, std::string> dirs_ ABSL_GUARDED_BY(mu_);  // by watch descriptor
  // Reader thread only:
  std::vector<char> buffer_;
  std::deque<FileEvent> pending_;
  absl::Status error_;  // handed out once pending_ is empty
};

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_INOTIFY_H_
