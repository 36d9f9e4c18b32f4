// The holder of one broker session and the publisher of JSON batches.
//
//   MqttHandler handler;
//   handler.BuildMQTTConn();            // connects, or logs fatal and exits 1
//   handler.SendMessageToMQTT(std::vector<config::InfluxDataFormat>{...},
//                             "plant/data", bufferClient);
//
// BuildMQTTConn reads the broker settings from config::GlobalConfig, makes a
// fresh client identifier and opens a new, independent session; it blocks
// until the single connect attempt has an outcome. Its lines on
// logger::Log: "Using broker_url configuration: %s" or "Using legacy broker
// configuration: %s" (the address only, never a credential), then
// "MQTT connected to %s with client ID: %s"; on failure the fatal
// "Error parsing broker_url: %v" or "Error connecting to MQTT broker: %v".
//
// SendMessageToMQTT encodes `data` as one JSON array and publishes it with
// the QoS of GlobalConfig->QoS (its low 8 bits; not 0..2 gives 1), not
// retained, and waits at most five seconds for the outcome, which it only
// logs (on the event loop's thread it does not wait, nor use the budget). A topic that cannot name a PUBLISH ("+", "#", NUL, a control
// character, a non-character, bad UTF-8) is refused with an error line
// instead of being sent, since the broker would drop the whole session for
// it; so is a payload over the session's size limit (session.h). A
// publication that fails after the publisher stopped waiting for it
// (dropped for room, or dropped after it kept losing the session) gets its
// "Error publishing data to MQTT: " line then.
//
// With a logger::LineBudget, every line of a publication (success lines
// included) first takes its place in the budget, by its fixed prefix and
// level, so that one reply of many groups cannot flood the log. The budget must outlive the call; lines that come after
// the call has returned do not use it.
//
// Copies of a handler share MQTTClient, and so the session. After
// BuildMQTTConn has returned, any number of threads may call
// SendMessageToMQTT on copies at once. BuildMQTTConn and CloseMQTTConn are
// not to race with other calls on the same handler.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_MQTT_HANDLER_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_MQTT_HANDLER_H_

#include <functional>
#include <memory>
#include <string>

#include "internal/handler/mqtt/payload.h"
#include "internal/handler/mqtt/session.h"
#include "internal/utils/logger/line_budget.h"

namespace gateway::broker {

class MqttHandler {
 public:
  // Empty until BuildMQTTConn succeeds.
  std::shared_ptr<Session> MQTTClient;

  // Set before BuildMQTTConn on the session that publishes: with a
  // status_topic configured, it connects with a retained offline will and
  // publishes a retained online status after each connect.
  bool PublishStatus = false;

  void BuildMQTTConn();

  // `bufferClient` is the pull cycle's buffer-service client. It is accepted
  // for the caller's convenience and not used, so any pointer type will do.
  template <typename BufferClient>
  void SendMessageToMQTT(const Payload& data, const std::string& topic,
                         const BufferClient& /*bufferClient*/) const {
    Publish(data, topic, nullptr);
  }
  // The same, with the warning and error lines capped by `budget`
  // (nullptr: no cap).
  template <typename BufferClient>
  void SendMessageToMQTT(const Payload& data, const std::string& topic,
                         const BufferClient& /*bufferClient*/, logger::LineBudget* budget) const {
    Publish(data, topic, budget);
  }

  // The same without waiting, from any thread, the loop's too: encodes
  // `data` on the calling thread and hands the publication to the session.
  // Its lines (the publication's outcome, or "Timeout while publishing data
  // to MQTT" after five seconds) go through `budget` (may be null), which
  // it holds until then; `finished` (may be empty) is called once, on the
  // loop thread or, when the publication is refused before it starts, on
  // the calling thread, after the budget has been let go.
  void PublishAsync(const Payload& data, const std::string& topic, std::shared_ptr<logger::LineBudget> budget,
                    std::function<void()> finished) const;

  // True only while the session is actually up: false before BuildMQTTConn,
  // from a loss of the session until the client has re-established it, and
  // after CloseMQTTConn. Cheap; any thread.
  bool IsConnected() const { return MQTTClient != nullptr && MQTTClient->IsConnected(); }

  // True while the session is up and would send a new batch at once: the
  // in-flight window has room and the held bytes are under their cap.
  bool ReadyForBatch() const;
  // Why ReadyForBatch is false ("MQTT broker not connected", ...).
  std::string NotReadyReason() const;

  // Sends DISCONNECT and ends the session for every copy of this handler.
  void CloseMQTTConn();

 private:
  void Publish(const Payload& data, const std::string& topic, logger::LineBudget* budget) const;
};

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_MQTT_HANDLER_H_
