#include "config/watch.h"

#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/loader.h"

namespace gateway::config {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; "/.." is "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += parts[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string ResolvePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string result(resolved);
  free(resolved);
  return result;
}

WatchAction DecideWatchEvent(const FileEvent& event, std::string_view config_path,
                             std::string_view recorded_target, std::string_view current_target) {
  const bool own_path = CleanPath(event.path) == config_path;
  if (own_path && (event.kinds & (kModified | kCreated)) != 0) return WatchAction::kChange;
  if (!current_target.empty() && current_target != recorded_target) return WatchAction::kChange;
  if (own_path && (event.kinds & kRemoved) != 0) return WatchAction::kEnd;
  return WatchAction::kIgnore;
}

namespace {

// The event thread: one event at a time until a change, the removal of the
// file, or an error of the watcher.
void HandleEvents(Inotify& watcher, const FileWatchHooks& hooks, const std::string& found_path,
                  const std::string& config_path, std::string recorded_target) {
  while (true) {
    absl::StatusOr<FileEvent> event = watcher.Next();
    if (!event.ok()) return;
    std::string current_target = ResolvePath(found_path);
    switch (DecideWatchEvent(*event, config_path, recorded_target, current_target)) {
      case WatchAction::kChange:
        recorded_target = std::move(current_target);
        if (hooks.reread) hooks.reread();
        hooks.on_change(*event);
        return;
      case WatchAction::kEnd:
        return;
      case WatchAction::kIgnore:
        break;
    }
  }
}

// The set-up thread; lives until the event thread ends.
void RunWatch(FileWatchHooks hooks, std::promise<void> ready) {
  absl::StatusOr<std::unique_ptr<Inotify>> made = hooks.make_watcher();
  if (!made.ok()) _exit(1);
  std::unique_ptr<Inotify> watcher = *std::move(made);

  absl::StatusOr<std::string> found = hooks.search();
  if (!found.ok()) {
    watcher->Close();
    if (hooks.on_end) hooks.on_end();
    ready.set_value();
    return;
  }
  const std::string config_path = CleanPath(*found);
  const std::string dir = DirOf(config_path);
  std::string recorded_target = ResolvePath(*found);

  std::thread events(HandleEvents, std::ref(*watcher), std::cref(hooks), *found, config_path,
                     std::move(recorded_target));
  // When the directory cannot be watched the event thread simply never
  // receives an event.
  (void)watcher->AddWatch(dir, kWatchMask);
  ready.set_value();

  events.join();
  watcher->Close();
  if (hooks.on_end) hooks.on_end();
}

}  // namespace

void StartFileWatch(FileWatchHooks hooks) {
  std::promise<void> ready;
  std::future<void> set_up = ready.get_future();
  // Detached: the watch lives for the life of the process (or until it
  // ends by itself) and nobody waits for it.
  std::thread(RunWatch, std::move(hooks), std::move(ready)).detach();
  set_up.wait();
}

void WatchConfig() {
  Loader& loader = TheLoader();
  // Setting the name forgets the file found at start-up, so the watch
  // searches afresh; the directory is already in the list.
  loader.SetName("mqttConfig");
  loader.SetType("yaml");
  loader.AddSearchDir(ConfigDir());

  FileWatchHooks hooks;
  hooks.search = [&loader] { return loader.Search(); };
  // The new content is not used by this process; a bad file is reported
  // by the next start. The read cannot hold up the exit: it takes only a
  // regular file of bounded size and never blocks (a FIFO moved onto the
  // name is turned away at once).
  hooks.reread = [&loader] { (void)loader.Read(); };
  hooks.on_change = [](const FileEvent&) {
    log.Info("Config changed, restarting");
    // At once and without clean-up: the supervisor starts a fresh process.
    _exit(1);
  };
  StartFileWatch(std::move(hooks));
}

}  // namespace gateway::config
