/*
 * Gives tests temp directories, free ports, file access and child processes whose output is
 * captured in files. Running is the one place where a child's exit status is collected during
 * normal use; Wait polls it and Stop builds on Wait. Once a child is collected no more signals go
 * to its PID, since the system may have given that number to another process.
 */
#include "tests/testing/testing.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace gateway::testing {
namespace {

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = EnvOr("TMPDIR", "/tmp") + "/gwtest-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make everything writable again so tests that drop permissions clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // A link's target may lie outside the directory: leave it alone.
    if (it->is_symlink(ignored)) continue;
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  // The iterator visits only what is inside, so the directory itself needs its own call before
  // removal.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is free but not reserved: bind it soon.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string BinaryPath(const std::string& relative) {
  return EnvOr("GATEWAY_BINARY_DIR", GATEWAY_DEFAULT_BINARY_DIR) + "/" + relative;
}

std::string SourcePath(const std::string& relative) {
  return EnvOr("GATEWAY_SOURCE_DIR", GATEWAY_DEFAULT_SOURCE_DIR) + "/" + relative;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each match, so overlaps count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Finds the line starting with the field and a colon and reads the number after it: "VmRSS:  5120
// kB" gives 5120 for "VmRSS". Returns -1 if the process, the field or a number is absent.
int64_t ProcStatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream rest(line.substr(field.size() + 1));
    int64_t kb = -1;
    if (rest >> kb) return kb;
  }
  return -1;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The child sends its output to files, so it cannot block on a full pipe, and moves to its own
// process group, away from terminal signals meant for the test.
Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                       std::string working_dir) {
  const std::string out_path = dir_.File("stdout");
  const std::string err_path = dir_.File("stderr");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::setpgid(0, 0);
    for (const auto& [name, value] : env) {
      // An empty value removes the variable from the child's environment.
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // Status 126 means the working directory failed and 127 that exec did. _exit skips the exit
    // handlers and buffers copied from the parent.
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    // execv needs a null-terminated array and does no PATH search, so the first argument must be a
    // path.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

// Waiting after SIGKILL collects the child, which would otherwise stay a zombie.
Subprocess::~Subprocess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Subprocess::Stdout() const { return ReadFile(dir_.File("stdout")); }
std::string Subprocess::Stderr() const { return ReadFile(dir_.File("stderr")); }

bool Subprocess::WaitForOutput(const std::string& text, absl::Duration timeout, bool from_stdout) {
  auto found = [&] { return (from_stdout ? Stdout() : Stderr()).find(text) != std::string::npos; };
  Eventually([&] { return found() || !Running(); }, timeout);
  // Looks once more after the wait, to catch text written just before the child exited.
  return found();
}

bool Subprocess::Running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // Uses the shell's convention for signals: an end by SIGKILL (9) is reported as 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Returns the exit status, or -1 if the child is still running at the timeout.
int Subprocess::Wait(absl::Duration timeout) {
  if (!Eventually([&] { return !Running(); }, timeout)) return -1;
  return status_;
}

void Subprocess::Signal(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

// After the grace period SIGKILL follows, and the second Wait collects the child.
void Subprocess::Stop(absl::Duration grace) {
  Signal(SIGTERM);
  if (Wait(grace) == -1) {
    Signal(SIGKILL);
    Wait(absl::Seconds(10));
  }
}

}  // namespace gateway::testing
