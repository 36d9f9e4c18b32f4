// Runs the pull cycle alone, for the integration tests: sets the
// configuration record from the command line, starts PullData on a thread
// of its own as the daemon does, and waits for the life of the process.
//
//   pull_driver --broker_url=tcp://127.0.0.1:1883 --buffer=127.0.0.1:50100
//               --data_topic=plant/data --template= --plant=P1
//               --pull_rate="@every 1s" [--qos=N] [--debug]
//
// Nothing else of the daemon is set up: no configuration file, no watch, no
// log file, no error reports; logger::Log writes to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/config.h"
#include "internal/handler/grpc/pull.h"
#include "internal/utils/logger/logger.h"

int main(int argc, char** argv) {
  using gateway::config::MQTTConfig;
  static MQTTConfig config;
  config.QoS = 1;
  config.PullRate = "*/5 * * * * *";
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--broker_url") {
      config.BrokerURL = value;
    } else if (name == "--buffer") {
      config.GrpcUrls = {value};
    } else if (name == "--data_topic") {
      config.DataTopic = value;
    } else if (name == "--template") {
      config.DataTopicTemplate = value;
    } else if (name == "--plant") {
      config.Plant = value;
    } else if (name == "--pull_rate") {
      config.PullRate = value;
    } else if (name == "--qos") {
      config.QoS = std::atoll(value.c_str());
    } else if (name == "--debug") {
      debug = true;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
      return 2;
    }
  }
  gateway::config::GlobalConfig = &config;
  if (debug) gateway::logger::Log.SetLevel(gateway::logger::Level::kDebug);
  std::thread(gateway::buffer::PullData).detach();
  while (true) pause();
}
