// The configuration record and the configuration file's lifecycle.
//
// CreateConfig() runs once on the main thread at start-up, before any other
// thread exists: it migrates legacy keys, creates the file with defaults on
// a first start, completes missing keys and decodes the file into the
// record that GlobalConfig points to. Every failure is logged at fatal level
// on the configuration logger and ends the process with status 1.
//
// After start-up GlobalConfig is only read, from any thread, without a lock.
//
// The file is <dir>/mqttConfig.yaml, where <dir> is TARVO_GATEWAY_CONFIG_DIR
// or "/etc/tarvo-gateway/".
#ifndef GATEWAY_CONFIG_CONFIG_H_
#define GATEWAY_CONFIG_CONFIG_H_

#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "config/value.h"
#include "internal/utils/logger/logger.h"

namespace gateway::config {

struct MQTTConfig {
  std::string BrokerURL;
  struct {
    std::string MQTT_PROTOCOL;
    std::string MQTT_HOST;
    std::string MQTT_PORT;
    std::string MQTT_USER;
    std::string MQTT_PASSWORD;
    // Extensions, each optional with no default (empty: not used): the PEM
    // roots that take the place of the host's, and the client certificate
    // chain and its private key for TLS brokers.
    std::string MQTT_CA_FILE;
    std::string MQTT_CERT_FILE;
    std::string MQTT_KEY_FILE;
  } Broker;
  int64_t QoS = 0;
  std::vector<std::string> GrpcUrls;
  bool DebugMode = false;
  std::string DataTopic;
  std::string DataTopicTemplate;
  std::string AlarmTopic;
  std::string PullRate;
  std::string GatewayUID;
  bool IncludeMongoId = false;
  bool IncludePath = false;
  bool IncludeTimestamp = false;
  std::string Plant;
  // Extension, optional with no default (empty: no status): the topic of the
  // gateway's retained online/offline status.
  std::string StatusTopic;
};

// The loaded record; null until CreateConfig has returned.
extern const MQTTConfig* GlobalConfig;

// The 14 defaults, keyed by loader key path ("BROKER.MQTT_HOST", ...,
// "grpc_urls"). Iteration order is deliberately unspecified.
extern const std::unordered_map<std::string, Value>& configDefaults;

// The configuration logger: standard error only, threshold info, no hooks.
extern logger::Logger& log;

// The configuration directory (with a trailing '/') and the file path.
std::string ConfigDir();
std::string ConfigFilePath();

void CreateConfig();
MQTTConfig ReadConfig();

// Sets up the watch of the configuration file and returns once it is in
// place; a change of the file later ends the process with status 1.
void WatchConfig();

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_CONFIG_H_
