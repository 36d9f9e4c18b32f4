// A leveled text logger.
//
//   Logger log;                       // standard error, threshold info
//   log.Info("Config already exists");
//   log.Errorf("Error publishing data to MQTT: %s", status);
//   log.Fatal("Error creating config: ", status);   // writes, then exits 1
//
// Each message is one line of key=value pairs: time, level, msg. Values are
// written bare or quoted as NeedsQuoting/AppendQuoted say. When the output
// is a terminal the line takes the coloured form instead (level label,
// seconds since start, message padded to 44 characters).
//
// Thread safety: every method may be called from any thread. Hooks fire
// before the logger's lock is taken; formatting and the one write of a line
// happen under the lock, so lines never interleave. The threshold is atomic;
// a message below it is dropped before its text is built.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_LOGGER_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_LOGGER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/utils/logger/format.h"

namespace gateway::logger {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

struct Entry {
  Level level;
  absl::Time time;
  std::string message;
};

// Destination of formatted lines. Abstract so tests and the log file can
// stand in for standard error.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual absl::Status Write(std::string_view bytes) = 0;
  // Writes the line of a message at `level`; the logger calls this. The
  // default ignores the level.
  virtual absl::Status WriteLine(Level level, std::string_view line) {
    (void)level;
    return Write(line);
  }
};

// Writes to a file descriptor with write(2), retrying short writes. With
// `journal_priorities` each line of a message starts with its level's
// priority prefix ("<3>", journal.h), in the same write.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd, bool journal_priorities = false) : fd_(fd), journal_(journal_priorities) {}
  absl::Status Write(std::string_view bytes) override;
  absl::Status WriteLine(Level level, std::string_view line) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool journal_;
};

// Standard error, with priority prefixes when it is the journal's stream
// (journal.h StandardErrorIsJournal, looked at once, here).
std::shared_ptr<FdWriter> StandardErrorWriter();

// Writes to every writer in order; stops at the first failure.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  absl::Status Write(std::string_view bytes) override;
  absl::Status WriteLine(Level level, std::string_view line) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// Called for each message at a level it wants, before the line is written.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Wants(Level level) const = 0;
  virtual absl::Status Fire(const Entry& entry) = 0;
};

enum class TimeLayout {
  kRFC3339,    // 2006-01-02T15:04:05+02:00 (Z for a zero offset)
  kRFC1123Z,   // Mon, 02 Jan 2006 15:04:05 +0200
};

// Formats one line (with its line feed). `terminal` selects the coloured
// form; `seconds_since_start` is only used there.
std::string FormatLine(const Entry& entry, TimeLayout layout, bool terminal,
                       int64_t seconds_since_start);

// The time in a layout, in the process's local zone.
std::string FormatTime(absl::Time time, TimeLayout layout);

class Logger {
 public:
  // Standard error (StandardErrorWriter), threshold info, RFC 3339 times,
  // terminal form when standard error is a terminal, no hooks.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  // `terminal` says whether the output is a terminal (coloured form).
  void SetOutput(std::shared_ptr<Writer> output, bool terminal);
  void SetTimeLayout(TimeLayout layout);
  void AddHook(std::shared_ptr<Hook> hook);
  // Runs after a fatal line is written and before the process exits, e.g.
  // to give queued error reports a short chance to leave.
  void SetBeforeExit(std::function<void()> before_exit);
  // For tests: the clock and what "exit" does (default: _Exit(1)).
  void SetClock(std::function<absl::Time()> clock);
  void SetExit(std::function<void(int)> exit_fn);

  // Writes a message at `level`: hooks, then the line. No threshold check
  // and no exit; Fatal/Fatalf add the exit.
  void Write(Level level, std::string message);

  template <typename... A> void Debug(const A&... a) { Plain(Level::kDebug, a...); }
  template <typename... A> void Info(const A&... a) { Plain(Level::kInfo, a...); }
  template <typename... A> void Warn(const A&... a) { Plain(Level::kWarning, a...); }
  template <typename... A> void Error(const A&... a) { Plain(Level::kError, a...); }
  template <typename... A> [[noreturn]] void Fatal(const A&... a) {
    Write(Level::kFatal, Join(a...));
    Exit();
  }

  template <typename... A> void Debugf(std::string_view f, const A&... a) { Formatted(Level::kDebug, f, a...); }
  template <typename... A> void Infof(std::string_view f, const A&... a) { Formatted(Level::kInfo, f, a...); }
  template <typename... A> void Warnf(std::string_view f, const A&... a) { Formatted(Level::kWarning, f, a...); }
  template <typename... A> void Errorf(std::string_view f, const A&... a) { Formatted(Level::kError, f, a...); }
  template <typename... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    Write(Level::kFatal, Sprintf(f, a...));
    Exit();
  }

 private:
  template <typename... A> void Plain(Level level, const A&... a) {
    if (Enabled(level)) Write(level, Join(a...));
  }
  template <typename... A> void Formatted(Level level, std::string_view f, const A&... a) {
    if (Enabled(level)) Write(level, Sprintf(f, a...));
  }
  [[noreturn]] void Exit();

  std::atomic<int> level_;
  const absl::Time start_;
  std::mutex mu_;
  std::shared_ptr<Writer> output_ ABSL_GUARDED_BY(mu_);
  bool terminal_ ABSL_GUARDED_BY(mu_);
  TimeLayout layout_ ABSL_GUARDED_BY(mu_) = TimeLayout::kRFC3339;
  std::vector<std::shared_ptr<Hook>> hooks_ ABSL_GUARDED_BY(mu_);
  std::function<void()> before_exit_ ABSL_GUARDED_BY(mu_);
  std::function<absl::Time()> clock_ ABSL_GUARDED_BY(mu_);
  std::function<void(int)> exit_ ABSL_GUARDED_BY(mu_);
  // The logger's own failure lines on standard error carry the error
  // priority when that is the journal.
  const bool journal_;
};

// The application logger shared by all handler code. It starts in the
// default state (standard error, info); SetupLogger configures it once.
extern Logger& Log;

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_LOGGER_H_
