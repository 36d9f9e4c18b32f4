// The configuration watch: the first change of the configuration file ends
// the process with status 1, so that its supervisor starts it again with
// the new settings. The loaded configuration is never reloaded in place.
//
// config::WatchConfig() (declared in config/config.h) is the entry point;
// this header holds the pieces it is made of, so that the change rule and
// the watch's threads can be tested without the process-wide loader.
//
// What counts as a change (DecideWatchEvent):
//   - an event for the configuration file's own path (cleaned) that is a
//     write or a creation (a move onto the name counts as a creation); or
//   - any event after which the file's path, with symbolic links resolved,
//     is non-empty and differs from the one recorded, e.g. a link in the
//     chain was replaced so that the name now leads to another file.
// An event that removes the file ends the watch for good (a file created
// under that name later is not noticed). Attribute changes, other files in
// the directory and moving the file away are ignored.
//
// Threads: StartFileWatch() starts a set-up thread that lives as long as
// the watch, and that thread starts the event thread, which handles events
// one at a time and calls `on_change` itself. Neither is ever joined by the
// caller. StartFileWatch() returns once the set-up is finished.
#ifndef GATEWAY_CONFIG_WATCH_H_
#define GATEWAY_CONFIG_WATCH_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "config/inotify.h"

namespace gateway::config {

// Lexical clean-up of a path: repeated and trailing '/', "." and ".."
// elements are removed as far as the text allows ("" gives ".").
std::string CleanPath(std::string_view path);
// The directory part of a path, cleaned ("mqttConfig.yaml" gives ".").
std::string DirOf(std::string_view path);
// The path with every symbolic link resolved; empty when that fails.
std::string ResolvePath(const std::string& path);

enum class WatchAction { kIgnore, kChange, kEnd };

// The change rule, a pure function of one event. `config_path` is the
// cleaned path of the configuration file, `recorded_target` the resolved
// path recorded at set-up or at the last change, `current_target` the
// path resolved anew for this event (either may be empty).
WatchAction DecideWatchEvent(const FileEvent& event, std::string_view config_path,
                             std::string_view recorded_target, std::string_view current_target);

struct FileWatchHooks {
  // The configuration file's path, or an error when there is no file.
  // Called once, on the set-up thread.
  std::function<absl::StatusOr<std::string>()> search;
  // Reads the changed file again; called on the event thread before
  // `on_change`. Its errors are the caller's to ignore.
  std::function<void()> reread;
  // Called on the event thread with the event that was a change. In the
  // daemon it ends the process; if it returns, the watch ends.
  std::function<void(const FileEvent&)> on_change;
  // The file watcher. When it cannot be made the process exits with
  // status 1 at once, without a message.
  std::function<absl::StatusOr<std::unique_ptr<Inotify>>()> make_watcher = Inotify::Create;
  // Called on the set-up thread after the watch has ended and the watcher
  // is closed, or when no file was found (for tests).
  std::function<void()> on_end;
};

// Sets up the watch on a thread of its own and returns once it is in
// place (or known not to be). See the header comment for the threads.
void StartFileWatch(FileWatchHooks hooks);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_WATCH_H_
