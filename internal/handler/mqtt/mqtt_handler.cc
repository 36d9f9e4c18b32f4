#include "internal/handler/mqtt/mqtt_handler.h"

#include <future>
#include <optional>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "internal/handler/mqtt/proxy.h"
#include "internal/handler/mqtt/status.h"
#include "internal/handler/mqtt/transport.h"
#include "internal/loop/loop.h"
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
bool Take(logger::LineBudget* budget, std::string_view kind, logger::Level level = logger::Level::kError) {
  return budget == nullptr || budget->Take(kind, level);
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
  absl::StatusOr<std::optional<Endpoint>> endpoint = ResolveEndpoint(broker->address, broker->ws_path);
  if (!endpoint.ok()) {
    Log.Fatalf("Error connecting to MQTT broker: %v",
               absl::UnavailableError(absl::StrCat("network Error : ", endpoint.status().message())));
  }
  if (!endpoint->has_value()) {
    Log.Fatalf("Error connecting to MQTT broker: %v", absl::UnavailableError("no servers defined to connect to"));
  }
  TransportOptions transport;
  transport.endpoint = **endpoint;
  const Transport kind = transport.endpoint.transport;
  const bool tls_scheme = kind == Transport::kTls || kind == Transport::kWebSocketTls;
  const TlsFiles files{config.Broker.MQTT_CA_FILE, config.Broker.MQTT_CERT_FILE, config.Broker.MQTT_KEY_FILE};
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"mqtt_ca_file", files.ca_file},
                                   {"mqtt_cert_file", files.cert_file},
                                   {"mqtt_key_file", files.key_file}}) {
    if (!value.empty() && !tls_scheme) {
      Log.Fatalf("Error connecting to MQTT broker: %v",
                 absl::InvalidArgumentError(absl::StrCat(key, " is set, but ", broker->address,
                                                         " is no TLS broker address")));
    }
  }
  if (files.cert_file.empty() != files.key_file.empty()) {
    Log.Fatalf("Error connecting to MQTT broker: %v",
               absl::InvalidArgumentError(files.cert_file.empty() ? "mqtt_key_file is set without mqtt_cert_file"
                                                                  : "mqtt_cert_file is set without mqtt_key_file"));
  }
  // Checked by every session, the start-up one too, so that an invalid
  // topic ends the start before any CONNECT.
  if (!config.StatusTopic.empty()) {
    if (absl::Status valid = CheckTopicName(config.StatusTopic); !valid.ok()) {
      Log.Fatalf("Error connecting to MQTT broker: %v",
                 absl::InvalidArgumentError(absl::StrCat("status_topic: ", valid.message())));
    }
  }
  if (PublishStatus && !config.StatusTopic.empty()) {
    packet::Will will;
    will.topic = config.StatusTopic;
    will.payload = OfflineStatus(config.GatewayUID);
    will.qos = 1;
    will.retain = true;
    options.will = std::move(will);
  }
  absl::StatusOr<ProxyChoice> proxy = ChooseProxy(transport.endpoint, EnvFromProcess());
  if (!proxy.ok()) {
    Log.Fatalf("Error connecting to MQTT broker: %v",
               absl::UnavailableError(absl::StrCat("network Error : ", proxy.status().message())));
  }
  transport.proxy = proxy->proxy;
  if (tls_scheme) {
    // Read here, on the calling thread: the loop never waits for the disk.
    absl::StatusOr<std::shared_ptr<TlsContext>> tls = MakeTlsContext(files);
    if (!tls.ok()) Log.Fatalf("Error connecting to MQTT broker: %v", tls.status());
    transport.tls = *std::move(tls);
  }

  loop::Loop& loop = loop::ProcessLoop();
  // One time source for every session of the process, on the loop.
  static loop::TimeSource* const time = loop::AsioTimeSource(loop.Context()).release();
  auto session = std::make_shared<Session>(
      options, time, [&io = loop.Context(), transport](OpenDone done) {
        return OpenTransport(io, transport, std::move(done));
      });
  if (options.will.has_value()) {
    // Retained, after every connect, before what waited goes out.
    Session* raw = session.get();
    session->OnConnected([raw, topic = config.StatusTopic, gateway = config.GatewayUID] {
      Publication online;
      online.topic = topic;
      online.payload = std::make_shared<const std::string>(OnlineStatus(gateway, absl::ToUnixMillis(absl::Now())));
      online.qos = 1;
      online.retain = true;
      online.ahead = true;
      raw->Publish(std::move(online), [](absl::Status) {});
    });
  }
  std::promise<absl::Status> started;
  loop.Post([session, &started] { session->Start([&started](absl::Status s) { started.set_value(std::move(s)); }); });
  const absl::Status status = started.get_future().get();
  if (!status.ok()) Log.Fatalf("Error connecting to MQTT broker: %v", status);
  MQTTClient = std::move(session);
  Log.Infof("MQTT connected to %s with client ID: %s", broker->address, options.client_id);
}

bool MqttHandler::ReadyForBatch() const { return MQTTClient != nullptr && MQTTClient->CanTakeBatch(); }

std::string MqttHandler::NotReadyReason() const {
  if (MQTTClient == nullptr) return "MQTT broker not connected";
  return MQTTClient->NotReadyReason();
}

void MqttHandler::CloseMQTTConn() {
  if (MQTTClient == nullptr) return;
  loop::Loop& loop = loop::ProcessLoop();
  if (loop.InLoopThread()) {
    MQTTClient->Close();
  } else {
    loop.RunAndWait([session = MQTTClient] { session->Close(); });
  }
}

void MqttHandler::Publish(const Payload& data, const std::string& topic, logger::LineBudget* budget) const {
  if (IsAbsent(data) || topic.empty()) {
    if (Take(budget, "Warning: Data incomplete or topic missing", logger::Level::kWarning)) {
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
  Publication publication;
  publication.topic = topic;
  publication.payload = std::make_shared<const std::string>(*std::move(json));
  publication.qos = qos;
  loop::ProcessLoop().Post([session = MQTTClient, publication = std::move(publication), outcome]() mutable {
    session->Publish(std::move(publication), [outcome](absl::Status status) { outcome->Complete(std::move(status)); });
  });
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
  if (MQTTClient->TakeQoS2Downgrade()) {
    Log.Warn("MQTT broker acknowledged QoS 2 publications at QoS 1; they are counted as delivered");
  }
  const PayloadSummary summary = Summarize(data);
  if (Log.Enabled(logger::Level::kInfo) && Take(budget, "Published ", logger::Level::kInfo)) {
    Log.Infof("Published %d %s messages to topic '%s'", summary.count, summary.message_type, topic);
  }
  if (Log.Enabled(logger::Level::kDebug) && Take(budget, "Sample message: ", logger::Level::kDebug)) {
    Log.Debugf("Sample message: %s", sample);
  }
}

}  // namespace gateway::broker
