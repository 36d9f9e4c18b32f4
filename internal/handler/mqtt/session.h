// One broker session over the Paho C asynchronous client.
//
//   SessionOptions options{.endpoint = *endpoint, .client_id = NewClientID()};
//   absl::StatusOr<std::shared_ptr<Session>> session = Session::Open(options);
//   (*session)->Publish("plant/data", "[]", 1, [](absl::Status s) { ... });
//
// Open makes one connect attempt with MQTT 3.1.1 and, when that fails, one
// with 3.1, and waits for them; its error texts are those of the connect
// outcome ("network Error : <cause>", "not Authorized", ...). The version
// that worked is kept for every reconnection. Once open, the client keeps
// the session alive (keep-alive 60 s) and re-establishes it by itself after
// every loss (1 s doubling up to 10 min between attempts).
//
// Publications pass through a queue of the session's own, which keeps one
// copy of each payload:
//  - At most `max_in_flight` of them are handed to the client at a time,
//    so that a broker's own in-flight limit (mosquitto's is 20) is never
//    reached; the rest wait their turn, oldest first.
//  - While the session is down nothing is handed over; what was published
//    meanwhile waits and is sent once the session is back, QoS 0 included.
//  - The payloads held (waiting or handed over) take at most
//    `max_held_bytes`; a single publication may use the whole of it. To
//    make room, the oldest waiting QoS 0 publications are dropped (their
//    `done` gets an error naming the topic); a QoS 1 or 2 publication is
//    never dropped for room: a new one that does not fit is refused.
//  - A payload over `max_publication_bytes` is refused.
// Completion is reported only once a publication has been written (QoS 0)
// or acknowledged (QoS 1, 2); none is reported as done while it is dropped.
// A QoS 1/2 message still unacknowledged when the session is lost, or one
// of any QoS not fully written then, which the client drops, is queued
// again and sent once the session is back (as a new message,
// without the DUP flag); its publisher sees no error for it. Such a
// message goes alone on its next turn, so that a message the broker closes
// the session for is told from the others: one whose sending is followed by
// the loss of the session twice in a row is dropped with an error naming
// its topic, and the others go on.
//
// Thread safety: all methods may be called from any thread at once. The
// completion callbacks run on the client's own thread (or, for a
// publication dropped to make room, on the publishing thread) and must not
// block. Paho's own diagnostics stay off.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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

namespace gateway::broker {

// Bounds on what one session holds; see the top of this file.
struct SessionLimits {
  // Well below MQTT's 256 MiB packet limit, and within Paho's int length.
  size_t max_publication_bytes = size_t{32} << 20;
  size_t max_held_bytes = size_t{32} << 20;
  // Well below mosquitto's default of 20 unacknowledged QoS 2 messages.
  int max_in_flight = 10;
};

struct SessionOptions {
  Endpoint endpoint;
  std::string client_id;
  std::string username;  // sent only when not empty
  std::string password;  // sent only with a user name and when not empty
  SessionLimits limits;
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

  // Queues one PUBLISH (not retained) for the client. `done` is called
  // once when the publication completes or is dropped; it is not called
  // when this returns an error (not open, payload too large, no room).
  // The payload is kept as given, without a copy.
  absl::Status Publish(const std::string& topic, std::string payload, int qos,
                       std::function<void(absl::Status)> done);

  // Sends DISCONNECT and ends the session; later publications fail, and
  // those still waiting fail with "not Connected".
  void Close();

 private:
  struct Held;
  struct ConnectWaiter;
  Session() = default;
  static void OnConnectSuccess(void* context, MQTTAsync_successData* response);
  static void OnConnectFailure(void* context, MQTTAsync_failureData* response);
  static void OnPublishSuccess(void* context, MQTTAsync_successData* response);
  static void OnPublishFailure(void* context, MQTTAsync_failureData* response);
  static int OnTlsError(const char* text, size_t length, void* context);
  static void OnConnected(void* context, char* cause);
  static void OnConnectionLost(void* context, char* cause);
  // Hands waiting publications to the client while the session is up and
  // the window has room. Never called with mu_ held: Paho's callbacks hold
  // Paho's lock and then take mu_.
  void Pump();
  // Hands one publication to the client; Paho's return code.
  int Send(Held* held);
  // A handed publication is back from the client: `again` queues it again
  // in its place, otherwise it leaves the session. Gives it back when it
  // leaves, so that the caller completes it outside the lock.
  std::unique_ptr<Held> Returned(std::unique_ptr<Held> held, bool again);

  void* client_ = nullptr;  // MQTTAsync
  SessionLimits limits_;
  mutable std::mutex tls_mu_;
  std::string tls_error_ ABSL_GUARDED_BY(tls_mu_);  // the last one OpenSSL reported
  std::unique_ptr<ConnectWaiter> connect_waiter_;
  std::atomic<bool> open_{false};
  std::atomic<bool> connected_{false};  // as the client last reported

  std::mutex mu_;
  // Not handed to the client yet, in publishing order.
  std::deque<std::unique_ptr<Held>> waiting_ ABSL_GUARDED_BY(mu_);
  int handed_ ABSL_GUARDED_BY(mu_) = 0;             // with the client now
  bool suspect_handed_ ABSL_GUARDED_BY(mu_) = false;  // one that goes alone
  size_t held_bytes_ ABSL_GUARDED_BY(mu_) = 0;      // waiting and handed
  uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_
