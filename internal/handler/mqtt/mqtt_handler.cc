/*
 * Connects a handler to one MQTT broker session and turns payloads into publications on it.
 * Configuration, TLS files and the proxy choice are checked on the calling thread, and the session
 * is then started on the event loop while the caller blocks for the result. A publication is
 * checked and encoded on the calling thread, then travels as a shared Pending record to the loop,
 * where the session's outcome and a timer compete to finish it. The blocking publish is the
 * asynchronous one plus a wait on a promise, so it must not wait on the loop thread. Publishing
 * needs a session that has already been started.
 */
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

// Bounds how long a publisher waits, not how long the session may go on with the publication: an
// outcome after this limit still reaches Outcome, which then takes its `over` branch.
constexpr absl::Duration kPublishTimeLimit = absl::Seconds(5);

constexpr std::string_view kPublishError = "Error publishing data to MQTT: ";

// Whether a line of `kind` may be written.
bool Take(logger::LineBudget* budget, std::string_view kind, logger::Level level = logger::Level::kError) {
  // A null budget means no cap. Taking a place uses it up, so callers test whether the level is
  // enabled first.
  return budget == nullptr || budget->Take(kind, level);
}

// One publication from its hand-over to the session until its outcome or
// its time limit, whichever comes first; touched on the loop thread only.
struct Pending {
  // Shared, so the session outlives a handler that is destroyed while the publication is still
  // under way.
  std::shared_ptr<Session> session;
  std::string topic;
  PayloadSummary summary;
  std::string sample;
  std::shared_ptr<logger::LineBudget> budget;
  std::function<void()> finished;
  // Created on the loop thread when the publication starts, not when this record is made.
  std::unique_ptr<loop::Timer> limit;
  bool over = false;

  // The run's budget is let go before `finished` is called.
  void Finish() {
    // Set before `finished` runs, so that whichever of Outcome and TimedOut comes second sees the
    // publication as settled and does not call `finished` again.
    over = true;
    budget.reset();
    // Moved into a local so that whatever the callback captured is destroyed as soon as it has
    // run, not when the last holder of this record goes away.
    if (std::function<void()> f = std::move(finished)) f();
  }
};

// Receives the session's verdict. If it comes before the time limit it logs through the budget and
// finishes the record; if it comes after, a failure is logged without the budget, which Finish has
// already released, and a success stays silent.
void Outcome(Pending& p, const absl::Status& status) {
  if (p.limit != nullptr) p.limit->Cancel();
  if (p.over) {
    // The publisher stopped waiting: nobody else will tell.
    if (!status.ok()) Log.Error(kPublishError, status);
    return;
  }
  logger::LineBudget* budget = p.budget.get();
  if (!status.ok()) {
    if (Take(budget, kPublishError)) Log.Error(kPublishError, status);
  } else {
    if (p.session->TakeQoS2Downgrade()) {
      Log.Warn("MQTT broker acknowledged QoS 2 publications at QoS 1; they are counted as delivered");
    }
    // The level is tested first so that a line which would not be written takes no place in the
    // budget.
    if (Log.Enabled(logger::Level::kInfo) && Take(budget, "Published ", logger::Level::kInfo)) {
      // "Published %d %s messages to topic '%s'", put together directly:
      // this line is written on every pull.
      const std::string_view type = p.summary.message_type;
      // Abseil can be built with its own string_view type, so the std one is passed on as pointer
      // and size.
      Log.Write(logger::Level::kInfo, absl::StrCat("Published ", p.summary.count, " ",
                                                   absl::string_view(type.data(), type.size()),
                                                   " messages to topic '", p.topic, "'"));
    }
    if (Log.Enabled(logger::Level::kDebug) && Take(budget, "Sample message: ", logger::Level::kDebug)) {
      Log.Debugf("Sample message: %s", p.sample);
    }
  }
  p.Finish();
}

void TimedOut(Pending& p) {
  // Outcome may have finished the record already; a second Finish would report the same
  // publication twice.
  if (p.over) return;
  if (Take(p.budget.get(), "Timeout while publishing data to MQTT")) Log.Error("Timeout while publishing data to MQTT");
  p.Finish();
}

}  // namespace

void MqttHandler::BuildMQTTConn() {
  const config::MQTTConfig& config = *config::GlobalConfig;
  absl::StatusOr<BrokerChoice> broker = ChooseBroker(config);
  // Fatalf ends the process, which is why the code after each such check uses the value without a
  // further test.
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
  // A successful result without an endpoint is a case of its own, and it has to be ruled out
  // before the double dereference below.
  if (!endpoint->has_value()) {
    Log.Fatalf("Error connecting to MQTT broker: %v", absl::UnavailableError("no servers defined to connect to"));
  }
  TransportOptions transport;
  transport.endpoint = **endpoint;
  const Transport kind = transport.endpoint.transport;
  const bool tls_scheme = kind == Transport::kTls || kind == Transport::kWebSocketTls;
  const TlsFiles files{config.Broker.MQTT_CA_FILE, config.Broker.MQTT_CERT_FILE, config.Broker.MQTT_KEY_FILE};
  // The pairs hold references into `files`, so nothing is copied. The first file set decides the
  // message: with a CA file and a key file on a plain address, mqtt_ca_file is named.
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"mqtt_ca_file", files.ca_file},
                                   {"mqtt_cert_file", files.cert_file},
                                   {"mqtt_key_file", files.key_file}}) {
    if (!value.empty() && !tls_scheme) {
      Log.Fatalf("Error connecting to MQTT broker: %v",
                 absl::InvalidArgumentError(absl::StrCat(key, " is set, but ", broker->address,
                                                         " is no TLS broker address")));
    }
  }
  // Certificate and key go together: both empty or both set passes, one alone is fatal. A CA file
  // alone is accepted.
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
  // The broker publishes the will itself when the connection ends without a DISCONNECT. Being
  // retained, it also replaces the retained online status for later subscribers.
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
  // `options` is not moved from, because its will and client identifier are read again below. The
  // opener keeps its own copy of `transport`, since the session may open connections after this
  // function has returned.
  auto session = std::make_shared<Session>(
      options, &loop::ProcessTime(), [&io = loop.Context(), transport](OpenDone done) {
        return OpenTransport(io, transport, std::move(done));
      });
  if (options.will.has_value()) {
    // Retained, after every connect, before what waited goes out.
    Session* raw = session.get();
    session->OnConnected([raw, topic = config.StatusTopic, gateway = config.GatewayUID] {
      Publication online;
      online.topic = topic;
      // Built inside the callback so that each connect reports its own time.
      online.payload = std::make_shared<const std::string>(OnlineStatus(gateway, absl::ToUnixMillis(absl::Now())));
      online.qos = 1;
      online.retain = true;
      online.ahead = true;
      raw->Publish(std::move(online), [](absl::Status) {});
    });
  }
  std::promise<absl::Status> started;
  // `started` is captured by reference, which holds only because this thread blocks on it below.
  // Called on the loop thread, this function would block the very thread that has to run the
  // posted start.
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

// Close runs on the loop thread: directly when already there, since waiting for the loop from
// within it would never end. MQTTClient is kept, so later calls still reach the closed session and
// not a null pointer.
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
  if (loop::ProcessLoop().InLoopThread()) {
    // Waiting here would hold up the very loop that completes it; and the
    // caller's budget may be gone before the outcome comes.
    PublishAsync(data, topic, nullptr, nullptr);
    return;
  }
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  // Not owned: the budget outlives the wait, and the publication lets go of
  // it before it says it is finished.
  PublishAsync(data, topic, std::shared_ptr<logger::LineBudget>(std::shared_ptr<void>(), budget),
               [&finished] { finished.set_value(); });
  // Woken by Outcome, by TimedOut, or by a refusal that has already happened on this thread.
  done.wait();
}

void MqttHandler::PublishAsync(const Payload& data, const std::string& topic,
                               std::shared_ptr<logger::LineBudget> budget, std::function<void()> finished) const {
  logger::LineBudget* const lines = budget.get();
  // Every early exit has to go through here: without the call to `finished`, a caller blocked in
  // Publish would wait forever.
  const auto refuse = [&finished] {
    if (finished) finished();
  };
  if (IsAbsent(data) || topic.empty()) {
    if (Take(lines, "Warning: Data incomplete or topic missing", logger::Level::kWarning)) {
      Log.Warn("Warning: Data incomplete or topic missing");
    }
    return refuse();
  }
  if (MQTTClient == nullptr || !MQTTClient->CountsAsConnected()) {
    if (Take(lines, "MQTT client not connected")) Log.Error("MQTT client not connected");
    return refuse();
  }
  std::shared_ptr<const std::string> bytes;
  // An EncodedPoints without its JSON text falls through to the encoder like the other payload
  // kinds.
  if (const auto* encoded = std::get_if<EncodedPoints>(&data); encoded != nullptr && encoded->json != nullptr) {
    bytes = encoded->json;  // written already: the publication takes that copy as it is
  } else {
    absl::StatusOr<std::string> json = EncodePayload(data);
    if (!json.ok()) {
      if (Take(lines, "Error encoding data to JSON: ")) Log.Error("Error encoding data to JSON: ", json.status());
      return refuse();
    }
    bytes = std::make_shared<const std::string>(*std::move(json));
  }
  if (absl::Status valid = CheckTopicName(topic); !valid.ok()) {
    if (Take(lines, kPublishError)) Log.Error(kPublishError, valid);
    return refuse();
  }

  auto pending = std::make_shared<Pending>();
  pending->session = MQTTClient;
  pending->topic = topic;
  pending->summary = Summarize(data);
  // The session keeps the one copy of the payload; only the sample stays.
  if (Log.Enabled(logger::Level::kDebug)) pending->sample = Sample(*bytes);
  pending->budget = std::move(budget);
  // From here on `finished` belongs to the record, so `refuse` must not be used below this line.
  pending->finished = std::move(finished);
  Publication publication;
  publication.topic = topic;
  publication.payload = std::move(bytes);
  publication.qos = PublishQoS(config::GlobalConfig->QoS);
  // Runs once, on the loop thread, and is mutable because it moves the publication out of itself.
  auto start = [pending, publication = std::move(publication)]() mutable {
    pending->limit = loop::ProcessTime().NewTimer();
    // The limit starts before the session gets the publication, so an outcome already finds a
    // timer to cancel. The five seconds count from here, not from the call to PublishAsync.
    pending->limit->Start(absl::ToChronoNanoseconds(kPublishTimeLimit), [pending] { TimedOut(*pending); });
    pending->session->Publish(std::move(publication),
                              [pending](absl::Status status) { Outcome(*pending, status); });
  };
  loop::Loop& loop = loop::ProcessLoop();
  if (loop.InLoopThread()) {
    start();
  } else {
    loop.Post(std::move(start));
  }
}

}  // namespace gateway::broker
