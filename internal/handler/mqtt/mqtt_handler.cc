#include "internal/handler/mqtt/mqtt_handler.h"

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "internal/utils/logger/logger.h"

namespace gateway::broker {
namespace {

using logger::Log;

constexpr absl::Duration kPublishTimeLimit = absl::Seconds(5);

// The outcome of one publication, shared with the client's callback, which
// may come after the publisher has stopped waiting.
struct Outcome {
  absl::Notification done;
  absl::Status status;
};

}  // namespace

void MqttHandler::BuildMQTTConn() {
  const config::MQTTConfig& config = *config::GlobalConfig;
  absl::StatusOr<BrokerChoice> broker = ChooseBroker(config);
  if (!broker.ok()) Log.Fatalf("Error parsing broker_url: %v", broker.status());
  if (broker->from_url) {
    Log.Infof("Using broker_url configuration: %s", broker->address);
  } else {
    Log.Infof("Using legacy broker configuration: %s", broker->address);
  }

  SessionOptions options;
  options.client_id = NewClientID();
  options.username = broker->username;
  options.password = broker->password;
  absl::StatusOr<std::optional<Endpoint>> endpoint = ResolveEndpoint(broker->address);
  if (!endpoint.ok()) {
    Log.Fatalf("Error connecting to MQTT broker: %v",
               absl::UnavailableError(std::string("network Error : ") +
                                      std::string(endpoint.status().message())));
  }
  if (!endpoint->has_value()) {
    Log.Fatalf("Error connecting to MQTT broker: %v",
               absl::UnavailableError("no servers defined to connect to"));
  }
  options.endpoint = **endpoint;

  absl::StatusOr<std::shared_ptr<Session>> session = Session::Open(options);
  if (!session.ok()) Log.Fatalf("Error connecting to MQTT broker: %v", session.status());
  MQTTClient = *std::move(session);
  Log.Infof("MQTT connected to %s with client ID: %s", broker->address, options.client_id);
}

void MqttHandler::CloseMQTTConn() {
  if (MQTTClient != nullptr) MQTTClient->Close();
}

void MqttHandler::Publish(const Payload& data, const std::string& topic) const {
  if (IsAbsent(data) || topic.empty()) {
    Log.Warn("Warning: Data incomplete or topic missing");
    return;
  }
  if (MQTTClient == nullptr || !MQTTClient->CountsAsConnected()) {
    Log.Error("MQTT client not connected");
    return;
  }
  absl::StatusOr<std::string> json = EncodePayload(data);
  if (!json.ok()) {
    Log.Error("Error encoding data to JSON: ", json.status());
    return;
  }
  const int qos = PublishQoS(config::GlobalConfig->QoS);
  if (absl::Status valid = CheckTopicName(topic); !valid.ok()) {
    Log.Error("Error publishing data to MQTT: ", valid);
    return;
  }

  const absl::Time deadline = absl::Now() + kPublishTimeLimit;
  auto outcome = std::make_shared<Outcome>();
  absl::Status sent = MQTTClient->Publish(topic, *json, qos, [outcome](absl::Status status) {
    outcome->status = std::move(status);
    outcome->done.Notify();
  });
  if (!sent.ok()) {
    Log.Error("Error publishing data to MQTT: ", sent);
    return;
  }
  if (!outcome->done.WaitForNotificationWithDeadline(deadline)) {
    Log.Error("Timeout while publishing data to MQTT");
    return;
  }
  if (!outcome->status.ok()) {
    Log.Error("Error publishing data to MQTT: ", outcome->status);
    return;
  }
  const PayloadSummary summary = Summarize(data);
  Log.Infof("Published %d %s messages to topic '%s'", summary.count, summary.message_type, topic);
  Log.Debugf("Sample message: %s", Sample(*json));
}

}  // namespace gateway::broker
