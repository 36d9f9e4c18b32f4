// log_probe <level>:<message>...
//
// Loads a configuration record from PROBE_GATEWAY_UID and PROBE_DEBUG,
// runs SetupLogger, and logs each message at its level (debug, info, warn,
// error, fatal) on the application logger. Prints "probe done" on standard
// output afterwards and waits to be ended.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "internal/utils/logger/setup.h"

int main(int argc, char** argv) {
  using gateway::logger::Log;
  static gateway::config::MQTTConfig config;
  const char* uid = std::getenv("PROBE_GATEWAY_UID");
  config.GatewayUID = uid != nullptr ? uid : "0000";
  config.DebugMode = std::getenv("PROBE_DEBUG") != nullptr;
  gateway::config::GlobalConfig = &config;
  gateway::logger::SetupLogger();

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t colon = arg.find(':');
    const std::string level = arg.substr(0, colon);
    const std::string message = colon == std::string::npos ? "" : arg.substr(colon + 1);
    if (level == "debug") Log.Debug(message);
    if (level == "info") Log.Info(message);
    if (level == "warn") Log.Warn(message);
    if (level == "error") Log.Error(message);
    if (level == "fatal") Log.Fatal(message);
  }
  std::puts("probe done");
  std::fflush(stdout);
  while (true) ::pause();
}
