// Linked into the daemon of a profile-recording build only (GATEWAY_PGO=
// GENERATE): SIGUSR2 writes the profile and ends the process. The daemon
// ends only through _exit or a signal's default action, and neither writes
// the profile that an exit through exit() would.
#include <signal.h>
#include <unistd.h>

extern "C" void __gcov_dump(void);

namespace {

void WriteProfileAndEnd(int) {
  __gcov_dump();
  _exit(0);
}

const bool installed = [] {
  struct sigaction action = {};
  action.sa_handler = WriteProfileAndEnd;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGUSR2, &action, nullptr) == 0;
}();

}  // namespace
