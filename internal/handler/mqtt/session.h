// One broker session over the Paho C asynchronous client.
//
//   SessionOptions options{.endpoint = *endpoint, .client_id = NewClientID()};
//   absl::StatusOr<std::shared_ptr<Session>> session = Session::Open(options);
//   (*session)->Publish("plant/data", "[]", 1, [](absl::Status s) { ... });
//
// Open makes one connect attempt (MQTT 3.1.1, then 3.1 when that is
// refused) and waits for it; its error texts are those of the connect
// outcome ("network Error : <cause>", "not Authorized", ...). Once open, the
// client keeps the session alive (keep-alive 60 s) and re-establishes it by
// itself after every loss (1 s doubling up to 10 min between attempts).
//
// Publications made while the session is being re-established are kept in
// memory by the client, QoS 0 included, and sent once it is back; their
// completion is reported only when they have been written (QoS 0) or
// acknowledged (QoS 1, 2). None is reported as done while it is dropped.
// A QoS 1/2 message still unacknowledged when the session is lost, which
// the client would drop on the clean reconnect, is handed to it again and
// sent once the session is back (as a new message, without the DUP flag).
//
// Thread safety: all methods may be called from any thread at once. The
// completion callbacks run on the client's own thread and must not block.
// Paho's own diagnostics stay off.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <MQTTAsync.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/handler/mqtt/broker_address.h"
#include "internal/handler/mqtt/unix_relay.h"

namespace gateway::broker {

struct SessionOptions {
  Endpoint endpoint;
  std::string client_id;
  std::string username;  // sent only when not empty
  std::string password;  // sent only with a user name and when not empty
};

// Error text of a refused CONNACK return code (1..5), or "" for another.
std::string_view ConnackErrorText(int return_code);

class Session : public std::enable_shared_from_this<Session> {
 public:
  static absl::StatusOr<std::shared_ptr<Session>> Open(const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True from a successful Open until Close, also while the client is
  // re-establishing a lost session.
  bool CountsAsConnected() const { return open_.load(); }

  // True only while the session is up: false from a loss until the client
  // has re-established it, and after Close.
  bool IsConnected() const { return open_.load() && connected_.load(); }

  // Hands one PUBLISH (not retained) to the client. `done` is called once,
  // on the client's thread, when the publication completes; it is not
  // called when this returns an error.
  absl::Status Publish(const std::string& topic, std::string_view payload, int qos,
                       std::function<void(absl::Status)> done);

  // Sends DISCONNECT and ends the session; later publications fail.
  void Close();

 private:
  struct PublishContext;
  struct ConnectWaiter;
  Session() = default;
  static void OnConnectSuccess(void* context, MQTTAsync_successData* response);
  static void OnConnectFailure(void* context, MQTTAsync_failureData* response);
  static void OnPublishSuccess(void* context, MQTTAsync_successData* response);
  static void OnPublishFailure(void* context, MQTTAsync_failureData* response);
  // Hands the publication to the client; Paho's return code.
  int Send(PublishContext* context);
  static int OnTlsError(const char* text, size_t length, void* context);
  static void OnConnected(void* context, char* cause);
  static void OnConnectionLost(void* context, char* cause);

  void* client_ = nullptr;  // MQTTAsync
  mutable std::mutex tls_mu_;
  std::string tls_error_ ABSL_GUARDED_BY(tls_mu_);  // the last one OpenSSL reported
  std::unique_ptr<UnixSocketRelay> relay_;
  std::unique_ptr<ConnectWaiter> connect_waiter_;
  std::atomic<bool> open_{false};
  std::atomic<bool> connected_{false};  // as the client last reported
};

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_
