#include "config/config.h"

#include <cstdlib>
#include <optional>

#include "absl/status/statusor.h"
#include "config/loader.h"
#include "config/migrate.h"

#ifndef GATEWAY_DEFAULT_BROKER_HOST
#define GATEWAY_DEFAULT_BROKER_HOST "localhost"
#endif

namespace gateway::config {
namespace {

constexpr char kConfigName[] = "mqttConfig";
constexpr char kConfigType[] = "yaml";
constexpr char kDefaultConfigDir[] = "/etc/tarvo-gateway/";

logger::Logger& MakeLog() {
  // Never destroyed: other threads may log while the process exits.
  static logger::Logger* const logger = new logger::Logger();
  return *logger;
}

const std::unordered_map<std::string, Value>& MakeDefaults() {
  static const auto* const defaults = new std::unordered_map<std::string, Value>{
      {"BROKER.MQTT_PROTOCOL", "mqtts"},
      {"BROKER.MQTT_HOST", GATEWAY_DEFAULT_BROKER_HOST},
      {"BROKER.MQTT_PORT", "8883"},
      {"BROKER.MQTT_USER", "ostrelin"},
      {"BROKER.MQTT_PASSWORD", ""},
      {"DEBUGMODE", false},
      {"DATATOPIC", "tarvo/data"},
      {"ALARMTOPIC", "tarvo/alarms"},
      {"GATEWAYUID", "NOT_INITIALIZED"},
      {"PULLRATE", "*/5 * * * * *"},
      {"INCLUDEMONGOID", false},
      {"INCLUDEPATH", true},
      {"INCLUDETIMESTAMP", true},
      {"grpc_urls", List{"localhost:50100"}},
  };
  return *defaults;
}

void PointLoaderAtFile(Loader& loader) {
  loader.SetName(kConfigName);
  loader.SetType(kConfigType);
  loader.AddSearchDir(ConfigDir());
}

// Read with the load's handling: a missing file is only reported.
void ReadForLoad(Loader& loader) {
  const absl::Status read = loader.Read();
  if (IsConfigFileNotFound(read)) {
    log.Info("No config Found");
  } else if (!read.ok()) {
    log.Fatalf("Error reading config file: %v", read);
  }
}

}  // namespace

logger::Logger& log = MakeLog();
const std::unordered_map<std::string, Value>& configDefaults = MakeDefaults();

std::string ConfigDir() {
  const char* dir = std::getenv("TARVO_GATEWAY_CONFIG_DIR");
  if (dir == nullptr || *dir == '\0') return kDefaultConfigDir;
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  return out;
}

std::string ConfigFilePath() { return ConfigDir() + "mqttConfig.yaml"; }

void CreateConfig() {
  migrateConfig(ConfigFilePath());
  Loader& loader = TheLoader();
  PointLoaderAtFile(loader);
  const absl::Status read = loader.Read();
  if (read.ok()) {
    log.Info("Config already exists");
    ReadConfig();
    return;
  }
  if (!IsConfigFileNotFound(read)) log.Fatalf("Error reading config file: %v", read);

  // The addresses are left out here; the load adds them.
  for (const auto& [key, value] : configDefaults) {
    if (key != "grpc_urls") loader.SetDefault(key, value);
  }
  loader.EnableEnvironment();
  if (absl::Status written = loader.SafeWrite(); !written.ok()) log.Fatal("Error creating config: ", written);
  log.Info("Created Config");
  ReadConfig();
}

MQTTConfig ReadConfig() {
  migrateConfig(ConfigFilePath());
  Loader& loader = TheLoader();
  PointLoaderAtFile(loader);
  ReadForLoad(loader);

  if (loader.IsSet("url_grpc") || loader.IsSet("urls_grpc")) {
    log.Fatal("Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead.");
  }

  // A `broker` that is not a mapping (a host name written in its place,
  // say) would lose to the defaults of its keys below, be written back and
  // take the daemon to another broker as another user. It fails the load
  // instead, with the decoding error, before anything is written.
  // A null broker (`broker: ~`) is not taken as absent either, unlike other
  // null values; the decoder never sees it, so it is named here.
  if (std::optional<Value> broker = loader.Get("broker"); broker.has_value() && !broker->is_map()) {
    absl::StatusOr<MQTTConfig> record = loader.Decode();
    if (!record.ok()) log.Fatalf("Error unmarshaling config: %v", record.status());
  }
  if (loader.FileHoldsNull("broker")) {
    log.Fatalf("Error unmarshaling config: %v",
               absl::InvalidArgumentError("1 error(s) decoding:\n\n* 'Broker' expected a map, got 'invalid'"));
  }

  // Each missing key costs a complete rewrite, so that the file on disk
  // never lags the settings.
  bool missingkey = false;
  for (const auto& [key, value] : configDefaults) {
    if (loader.IsSet(key)) continue;
    loader.Set(key, value);
    if (absl::Status written = loader.Write(); !written.ok()) log.Fatal("Error saving config: ", written);
    missingkey = true;
  }
  if (missingkey) ReadForLoad(loader);

  absl::StatusOr<MQTTConfig> record = loader.Decode();
  if (!record.ok()) log.Fatalf("Error unmarshaling config: %v", record.status());
  GlobalConfig = new MQTTConfig(*record);
  return *record;
}

}  // namespace gateway::config
