// tarvo-gateway-mqtt: the MQTT uplink daemon of the gateway.
//
// Start-up runs on the main thread in a fixed order; every failure up to
// the pull cycle is logged at fatal level and ends the process with status
// 1. Afterwards the main thread only waits: the process ends through a
// fatal message, a change of the configuration file, or a signal (no
// handlers of our own are installed). Command-line arguments are ignored.
#include <sys/prctl.h>
#include <unistd.h>

#include <thread>

#include "absl/synchronization/mutex.h"
#include "config/config.h"
#include "config/instance_lock.h"
#include "internal/handler/grpc/buffer.h"
#include "internal/handler/grpc/pull.h"
#include "internal/handler/mqtt/mqtt_handler.h"
#include "internal/utils/heap.h"
#include "internal/utils/logger/setup.h"

int main() {
  namespace config = gateway::config;

  // The process holds the broker password and the error-report key: it
  // leaves no core dump, and no other process of its user may read its
  // memory, whatever the core limit it was started with.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // One daemon per configuration directory, for the life of the process.
  if (absl::Status held = config::LockConfigDir(config::ConfigDir()); !held.ok()) {
    config::log.Fatal(std::string(held.message()));
  }

  gateway::KeepHeapForBatches();
  // The distribution's Abseil checks every nested lock for deadlock cycles,
  // which triples the cost of each; the daemon's lock order is fixed.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // Loads (and on a first start creates) the configuration file and sets
  // GlobalConfig before any other thread starts.
  config::CreateConfig();

  // The watch sets itself up on a thread of its own; main does not wait.
  std::thread(config::WatchConfig).detach();

  gateway::logger::SetupLogger();

  // A first buffer-service channel: its only effects are its log line, or
  // the fatal end of the process when the address cannot be used. Creating
  // it does no network I/O, and it is dropped unused.
  (void)gateway::buffer::ConnectToBuffer();

  // The start-up broker session: it stays open and never publishes.
  static gateway::broker::MqttHandler mqtt_handler;
  mqtt_handler.BuildMQTTConn();

  // The pull cycle opens its own channel and session and schedules the job.
  std::thread(gateway::buffer::PullData).detach();

  for (;;) ::pause();
}
