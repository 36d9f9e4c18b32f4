// Test driver for the configuration watch: loads the configuration like
// the daemon does (TARVO_GATEWAY_CONFIG_DIR chooses the directory), starts
// the watch, prints a ready line and waits for the life of the process.
#include <unistd.h>

#include <cstdio>

#include "config/config.h"

int main() {
  gateway::config::CreateConfig();
  gateway::config::WatchConfig();
  std::printf("watching\n");
  std::fflush(stdout);
  while (true) pause();
}
