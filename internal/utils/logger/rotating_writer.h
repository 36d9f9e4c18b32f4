// A log file that keeps itself within a size limit.
//
//   auto file = std::make_shared<RotatingWriter>(
//       RotatingWriterOptions{.filename = logName()});
//   logger.SetOutput(std::make_shared<MultiWriter>(
//       std::vector<std::shared_ptr<Writer>>{stderr_writer, file}), false);
//
// The file is opened at the first line, not at construction. A line that
// would take the file past `max_size` first moves the file aside to a
// backup named "<base>-<YYYY-MM-DDTHH-MM-SS.mmm><ext>" (the rotation time
// in `zone`) and starts a fresh file with the old one's mode and owner; a
// line is never split across files, nor written in part: after a failed or
// short write the file is cut back to its size before the line. At the
// first opening the limit counts
// as reached when size + line >= max_size (during writing: size + line >
// max_size).
//
// Each opening and each rotation starts a clean-up on the writer's own
// background thread: backups beyond `max_backups` (a backup and its .gz
// count once) and backups older than `max_age` (by the time in the name,
// read as UTC) are removed, the rest are gzip-compressed. One clean-up runs
// at a time; at most one more start waits, further starts are dropped.
// Clean-up errors are not reported. Files that do not look like backups of
// this file are never touched.
//
// Others may be able to write the directory, so nothing in it is trusted:
// every entry is opened relative to the directory's descriptor without
// following links. The file is used only when it is a regular file; a link
// or anything else under its name makes every write fail with the open
// error ("can't open new logfile: open <file>: too many levels of symbolic
// links"). The clean-up looks only at regular files owned by the process's
// user (files others planted under backup names are left alone and do not
// count). A compressed backup is written under a temporary name
// ("<backup>.gz.tmp", made exclusively) and moved onto its .gz name only when
// complete, so a process that ends meanwhile leaves no partial .gz; the next
// clean-up removes such temporary files, removes a backup whose .gz of the
// process's own already holds all of it, and redoes a .gz of its own that
// does not. A .gz name held by anything else leaves the backup uncompressed.
// Mode and owner are copied only to a file made in the same step.
//
// Thread safety: Write may be called from any thread; one lock guards the
// file, its size and rotation. The clean-up thread takes no writer lock.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_ROTATING_WRITER_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_ROTATING_WRITER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/utils/logger/logger.h"

namespace gateway::logger {

inline constexpr int64_t kMaxLogFileSize = 5 * 1024 * 1024;

struct RotatingWriterOptions {
  std::string filename;
  int64_t max_size = kMaxLogFileSize;
  int max_backups = 10;
  absl::Duration max_age = absl::Hours(30 * 24);
  bool compress = true;
  // Zone of the time in backup names. None: the process's local time as
  // the C library gives it (localtime_r), so that a POSIX rule in TZ such
  // as "CET-1CEST,M3.5.0,M10.5.0/3" counts too, as it does for the schedule.
  std::optional<absl::TimeZone> zone;
  std::function<absl::Time()> clock = [] { return absl::Now(); };
};

// "<base>-<time>.<ext>" for `filename` "<dir>/<base>.<ext>" (no directory),
// the time in `zone` (none: local time as the C library gives it).
std::string BackupName(std::string_view filename, absl::Time time, const std::optional<absl::TimeZone>& zone);

// The time in a backup's name, read as UTC, when `name` (no directory) is a
// backup of `filename` or its .gz; nullopt otherwise.
std::optional<absl::Time> BackupTime(std::string_view filename, std::string_view name);

class RotatingWriter : public Writer {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  // Ends the clean-up thread (after the run in progress). The file itself
  // stays open until then; the daemon never destroys its writer.
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  absl::Status Write(std::string_view bytes) override;

  // For tests: blocks until no clean-up runs or waits.
  void WaitForCleanup();

 private:
  absl::Status OpenExistingOrNew(size_t line_length) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status Rotate() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status OpenNew() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseFile() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  void RequestCleanup();
  void CleanupLoop();
  void RunCleanup();

  const RotatingWriterOptions options_;
  // The directory of the file and the file's name in it.
  const std::string dir_;
  const std::string base_;

  std::mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ ABSL_GUARDED_BY(cleanup_mu_) = false;
  bool cleanup_running_ ABSL_GUARDED_BY(cleanup_mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(cleanup_mu_) = false;
  // Started by the constructor; ends in the destructor.
  std::thread cleanup_thread_;
};

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_ROTATING_WRITER_H_
