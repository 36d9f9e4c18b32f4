// unit_sandbox RW_DIR... -- PROGRAM [ARG...]
//
// Runs PROGRAM under the restrictions of the service unit that decide
// whether the daemon can still do its work, for tests on machines where no
// systemd runs (needs root):
//
//   ProtectSystem=strict, ReadWritePaths=RW_DIR...   every mount read-only
//                                                    except /dev, /proc, /sys
//                                                    and the RW_DIRs
//   ProtectProc=invisible, ProcSubset=pid            a /proc of its own
//   RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX socket() of any other
//                                                    family fails with
//                                                    EAFNOSUPPORT (seccomp)
//   CapabilityBoundingSet= (empty), NoNewPrivileges  no capability at all
//   UMask=0077, LimitCORE=0
//
// PROGRAM runs in new mount and PID namespaces; SIGTERM and SIGINT are
// passed on to it, and the exit status is PROGRAM's (128+signal when a
// signal ended it). Exit status 125: the sandbox could not be set up.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "unit_sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(125);
}

// Mount points as /proc/self/mountinfo lists them (field 5).
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    points.push_back(point);
  }
  return points;
}

bool Under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

void ProtectSystem(const std::vector<std::string>& rw_dirs) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("private mounts");
  for (const std::string& dir : rw_dirs) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Fail("bind " + dir);
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible,subset=pid") != 0) {
    Fail("mount /proc");
  }
  const std::set<std::string> rw(rw_dirs.begin(), rw_dirs.end());
  for (const std::string& point : MountPoints()) {
    if (rw.count(point) || Under(point, "/proc") || Under(point, "/sys") || Under(point, "/dev")) continue;
    bool inside_rw = false;
    for (const std::string& dir : rw_dirs) inside_rw |= Under(point, dir);
    if (inside_rw) continue;
    struct statvfs st;
    if (::statvfs(point.c_str(), &st) != 0) continue;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    if (::mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0) Fail("read-only " + point);
  }
}

void RestrictAddressFamilies() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
  constexpr unsigned kArch = AUDIT_ARCH_ARM;
#else
  // Elsewhere socket() may go through socketcall(); not filtered here.
  errno = ENOSYS;
  Fail("address family filter for this architecture");
  constexpr unsigned kArch = 0;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = sizeof(filter) / sizeof(filter[0]), .filter = filter};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) Fail("seccomp");
}

void DropCapabilities() {
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) Fail("bounding set");
  }
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) Fail("capset");
}

pid_t program_pid = 0;

void PassOn(int signal) {
  if (program_pid > 0) ::kill(program_pid, signal);
}

int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rw_dirs;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string dir = argv[i];
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    rw_dirs.push_back(dir);
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: unit_sandbox RW_DIR... -- PROGRAM [ARG...]\n");
    return 125;
  }
  char** program = argv + i + 1;

  if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) Fail("unshare");
  // This process stays outside and passes signals to the namespace's first
  // process, which sets up the mounts and starts PROGRAM as its child (a
  // PID 1 would ignore SIGTERM without a handler of its own).
  struct sigaction pass{};
  pass.sa_handler = PassOn;
  ::sigaction(SIGTERM, &pass, nullptr);
  ::sigaction(SIGINT, &pass, nullptr);

  program_pid = ::fork();
  if (program_pid < 0) Fail("fork");
  if (program_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ProtectSystem(rw_dirs);
    program_pid = ::fork();
    if (program_pid < 0) Fail("fork");
    if (program_pid == 0) {
      struct sigaction plain{};
      plain.sa_handler = SIG_DFL;
      ::sigaction(SIGTERM, &plain, nullptr);
      ::sigaction(SIGINT, &plain, nullptr);
      ::umask(077);
      rlimit no_core{0, 0};
      if (::setrlimit(RLIMIT_CORE, &no_core) != 0) Fail("LimitCORE");
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Fail("no new privileges");
      DropCapabilities();
      RestrictAddressFamilies();
      ::execv(program[0], program);
      Fail(std::string("exec ") + program[0]);
    }
    int status = 0;
    while (::waitpid(program_pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::_Exit(StatusOf(status));
  }
  int status = 0;
  while (::waitpid(program_pid, &status, 0) < 0 && errno == EINTR) {
  }
  return StatusOf(status);
}
