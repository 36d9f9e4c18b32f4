// Helpers for integration tests: temp dirs, free loopback ports and child
// processes that the test starts and ends by PID.
//
//   TempDir dir;                                  // removed at scope end
//   int port = FreePort();                        // 127.0.0.1, free now
//   Subprocess daemon({BinaryPath("tarvo-gateway-mqtt")},
//                     {{"TARVO_GATEWAY_CONFIG_DIR", dir.path()}});
//   ASSERT_TRUE(daemon.WaitForOutput("Created Config", absl::Seconds(5)));
//   int status = daemon.Wait(absl::Seconds(5));   // exit code, or -1
//
// Not thread-safe; use each object from one test thread.
#ifndef GATEWAY_TESTS_TESTING_TESTING_H_
#define GATEWAY_TESTS_TESTING_TESTING_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace gateway::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With a trailing '/'.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free when asked (bind to port 0).
int FreePort();

// Path of a binary built in this build tree (GATEWAY_BINARY_DIR + relative
// path), e.g. BinaryPath("tarvo-gateway-mqtt") or
// BinaryPath("tools/buffer-sim/buffer-sim").
std::string BinaryPath(const std::string& relative);
// Path inside the source tree (GATEWAY_SOURCE_DIR + relative path).
std::string SourcePath(const std::string& relative);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// How often `needle` occurs in `text` (overlapping occurrences counted).
int Occurrences(const std::string& text, const std::string& needle);

// A kB figure of /proc/<pid>/status, e.g. "VmHWM" (peak RSS) or "VmRSS";
// -1 when it cannot be read.
int64_t ProcStatusKb(pid_t pid, const std::string& field);

// A child process. Standard output and standard error are captured into a
// file each. The environment is the test's own plus `env` (an empty value
// unsets the variable). The destructor kills it (SIGKILL) if still running.
class Subprocess {
 public:
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
             std::string working_dir = "");
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard error (or standard output with `from_stdout`) until it
  // holds `text`, the process ends, or the timeout passes.
  bool WaitForOutput(const std::string& text, absl::Duration timeout, bool from_stdout = false);
  // Waits for the end; gives the exit status, 128+signal when killed by a
  // signal, or -1 on timeout (the process keeps running).
  int Wait(absl::Duration timeout);
  bool Running();
  void Signal(int signal);
  // SIGTERM, then SIGKILL after `grace`; waits for the end.
  void Stop(absl::Duration grace = absl::Seconds(2));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  TempDir dir_;
};

// Polls `condition` every 20 ms until it holds or the timeout passes.
template <typename F>
bool Eventually(F condition, absl::Duration timeout) {
  const absl::Time end = absl::Now() + timeout;
  while (true) {
    if (condition()) return true;
    if (absl::Now() > end) return false;
    absl::SleepFor(absl::Milliseconds(20));
  }
}

}  // namespace gateway::testing

#endif  // GATEWAY_TESTS_TESTING_TESTING_H_
