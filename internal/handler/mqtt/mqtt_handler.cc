#include "internal/handler/mqtt/mqtt_handler.h"

#include <string_view>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "internal/utils/logger/logger.h"

namespace gateway::broker {
namespace {

using logger::Log;

constexpr absl::Duration kPublishTimeLimit = absl::Seconds(5);

constexpr std::string_view kPublishError = "Error publishing data to MQTT: ";

// The outcome of one publication, shared with the session's callback, which
// may come after the publisher has stopped waiting. A failure that comes
// then is logged by the callback, since nobody else will.
struct Outcome {
  absl::Mutex mu;
  bool done ABSL_GUARDED_BY(mu) = false;
  bool abandoned ABSL_GUARDED_BY(mu) = false;
  absl::Status status ABSL_GUARDED_BY(mu);

  void Complete(absl::Status s) {
    {
      absl::MutexLock lock(&mu);
      if (!abandoned) {
        status = std::move(s);
        done = true;
        return;
      }
    }
    if (!s.ok()) Log.Error(kPublishError, s);
  }
};

// Whether a line of `kind` may be written.
bool Take(logger::LineBudget* budget, std::string_view kind) {
  return budget == nullptr || budget->Take(kind);
}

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

void MqttHandler::Publish(const Payload& data, const std::string& topic, logger::LineBudget* budget) const {
  if (IsAbsent(data) || topic.empty()) {
    if (Take(budget, "Warning: Data incomplete or topic missing")) {
      Log.Warn("Warning: Data incomplete or topic missing");
    }
    return;
  }
  if (MQTTClient == nullptr || !MQTTClient->CountsAsConnected()) {
    if (Take(budget, "MQTT client not connected")) Log.Error("MQTT client not connected");
    return;
  }
  absl::StatusOr<std::string> json = EncodePayload(data);
  if (!json.ok()) {
    if (Take(budget, "Error encoding data to JSON: ")) Log.Error("Error encoding data to JSON: ", json.status());
    return;
  }
  const int qos = PublishQoS(config::GlobalConfig->QoS);
  if (absl::Status valid = CheckTopicName(topic); !valid.ok()) {
    if (Take(budget, kPublishError)) Log.Error(kPublishError, valid);
    return;
  }

  const absl::Time deadline = absl::Now() + kPublishTimeLimit;
  auto outcome = std::make_shared<Outcome>();
  // The session keeps the one copy of the payload; only the sample stays.
  std::string sample;
  if (Log.Enabled(logger::Level::kDebug)) sample = Sample(*json);
  absl::Status sent = MQTTClient->Publish(topic, *std::move(json), qos, [outcome](absl::Status status) {
    outcome->Complete(std::move(status));
  });
  if (!sent.ok()) {
    if (Take(budget, kPublishError)) Log.Error(kPublishError, sent);
    return;
  }
  bool timed_out = false;
  absl::Status status;
  {
    absl::MutexLock lock(&outcome->mu);
    if (outcome->mu.AwaitWithDeadline(absl::Condition(&outcome->done), deadline)) {
      status = outcome->status;
    } else {
      outcome->abandoned = true;
      timed_out = true;
    }
  }
  if (timed_out) {
    if (Take(budget, "Timeout while publishing data to MQTT")) Log.Error("Timeout while publishing data to MQTT");
    return;
  }
  if (!status.ok()) {
    if (Take(budget, kPublishError)) Log.Error(kPublishError, status);
    return;
  }
  const PayloadSummary summary = Summarize(data);
  Log.Infof("Published %d %s messages to topic '%s'", summary.count, summary.message_type, topic);
  Log.Debugf("Sample message: %s", sample);
}

}  // namespace gateway::broker
