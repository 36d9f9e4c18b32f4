// One broker session: a publisher-only MQTT 3.1.1 / 3.1 client with a
// clean session, as a state machine on the daemon's event loop.
//
//   auto session = std::make_shared<Session>(options, time, opener);
//   session->Start([](absl::Status s) { ... first connect's outcome ... });
//   session->Publish({.topic = "plant/data", .payload = json, .qos = 1},
//                    [](absl::Status s) { ... acknowledged, or why not ... });
//
// The session is fed with events (a stream opened, bytes in, a write done,
// a timer fired) and answers with writes, timers and completions; the
// stream comes from `opener` (OpenTransport in the daemon, a fake in
// tests) and time from a loop::TimeSource.
//
// Connecting. One attempt opens a stream, sends CONNECT and waits for the
// first packet; the whole of it is bounded by kConnectTimeout from its
// start. The first connect (Start) tries protocol level 4 ("MQTT", 3.1.1)
// and, when the exchange after the stream opened fails in any way, once
// more with level 3 ("MQIsdp", 3.1) on a new stream; the level that worked
// is kept for every reconnection. A dial that fails is not retried.
// Start's error texts: "network Error : <cause>" (the stream's own cause,
// "non-CONNACK first packet received", "connect timeout: ..."), or the
// refusal of CONNACK return codes 1..5 ("unacceptable protocol version",
// "identifier rejected", "server Unavailable", "bad user name or
// password", "not Authorized").
//
// Keep-alive. Every kKeepAliveCheck since the session came up the time
// since the last packet sent and the last received is looked at; when one
// reaches kKeepAlive and no ping is outstanding, PINGREQ goes out. A ping
// unanswered for kPingTimeout loses the session. The checks are computed,
// not polled: between keep-alives no timer fires.
//
// Loss and reconnection. A failed read or write, the broker closing the
// stream, bytes no broker may send, or an unanswered ping lose the session.
// Reconnection waits the delays of ReconnectSeries (reconnect_series.h)
// and goes on without end; nothing is logged. Once back, publications that
// were sent and not acknowledged are sent again with the duplicate flag.
//
// Publications. At most `max_in_flight` are handed to the stream at a
// time, oldest first; the rest wait, also while the session is down (QoS 0
// included). What the session holds (topic and payload of every waiting
// and handed publication, each counted once) is at most `max_held_bytes`;
// to make room the oldest waiting QoS 0 publications are dropped (their
// `done` gets an error naming the topic); a QoS 1 or 2 publication is
// never dropped for room: a new one that does not fit is refused. A
// payload over `max_publication_bytes` is refused. `done` reports success
// only once a publication is written (QoS 0) or acknowledged (PUBACK for
// QoS 1; PUBCOMP for QoS 2, or PUBACK from a broker that takes QoS 2 at
// QoS 1). A publication whose sending is followed by the loss of the
// session twice in a row is dropped with an error naming its topic, so
// that a message the broker closes the session for cannot stop the rest;
// such a message goes alone on its next turn.
//
// Threads: every method is called on the loop thread that runs the time
// source and the streams, and every callback runs there. CountsAsConnected,
// IsConnected, CanTakeBatch and TakeQoS2Downgrade may be read from any
// thread.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "internal/handler/mqtt/packet.h"
#include "internal/handler/mqtt/reconnect_series.h"
#include "internal/handler/mqtt/transport.h"
#include "internal/loop/time_source.h"

namespace gateway::broker {

inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kKeepAlive{60};
inline constexpr std::chrono::seconds kKeepAliveCheck{5};
inline constexpr std::chrono::seconds kPingTimeout{10};

// Bounds on what one session holds; see the top of this file.
struct SessionLimits {
  // Well below MQTT's 256 MiB packet limit.
  size_t max_publication_bytes = size_t{32} << 20;
  size_t max_held_bytes = size_t{32} << 20;
  // Well below mosquitto's default of 20 unacknowledged QoS 2 messages.
  int max_in_flight = 10;
};

struct SessionOptions {
  std::string client_id;
  std::string username;  // sent only when not empty
  std::string password;  // sent only with a user name and when not empty
  std::optional<packet::Will> will;
  SessionLimits limits;
};

struct Publication {
  std::string topic;
  std::shared_ptr<const std::string> payload;
  int qos = 0;
  bool retain = false;
  // Goes out before every publication that waits (after those queued ahead
  // before it) and is never refused or dropped for room: for a few small
  // messages such as the online status after a connect.
  bool ahead = false;
};

// Error text of a refused CONNACK return code (1..5), or "" for another.
std::string_view ConnackErrorText(int return_code);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Opens one stream to the broker; the session calls it for every attempt.
  using Opener = std::function<std::shared_ptr<Opening>(OpenDone done)>;
  using Done = std::function<void(absl::Status)>;

  Session(SessionOptions options, loop::TimeSource* time, Opener opener);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The first connect, with the fallback to 3.1; `done` gets its outcome.
  // On failure the session stays down and does nothing more.
  void Start(Done done);

  // Queues one PUBLISH. `done` is called once, on the loop thread.
  void Publish(Publication publication, Done done);

  // Called after each successful connect (the first and every
  // reconnection), before waiting publications go out.
  void OnConnected(std::function<void()> fn) { on_connected_ = std::move(fn); }

  // Sends DISCONNECT and ends the session; waiting publications fail with
  // "not Connected" and later ones too.
  void Close();

  // True from a successful Start until Close, also while reconnecting.
  bool CountsAsConnected() const { return open_.load(); }
  // True only while the session is up.
  bool IsConnected() const { return up_.load(); }
  // Up, with room in the in-flight window and under the held-bytes cap:
  // a new batch would go out at once.
  bool CanTakeBatch() const { return up_.load() && room_.load(); }
  // Why CanTakeBatch is false, for a log line ("" when it is true).
  std::string NotReadyReason() const;
  // True once per session, after the broker first answered a QoS 2
  // publication with PUBACK (it took it at QoS 1).
  bool TakeQoS2Downgrade() { return downgrade_seen_.load() && !downgrade_told_.exchange(true); }

 private:
  struct Held;
  enum class Phase { kIdle, kOpening, kAwaitConnack, kUp, kWaiting, kClosed };

  void Attempt();
  void OnOpened(uint64_t attempt, absl::StatusOr<std::unique_ptr<Stream>> stream);
  void OnAttemptDeadline(uint64_t attempt);
  void AttemptFailed(absl::Status error, bool after_open);
  void OnUp();
  void ScheduleReconnect(loop::Clock::duration delay);
  void Lost();
  void DropStream();

  void ReadMore();
  void OnRead(uint64_t stream, absl::Status status, size_t n);
  void OnPacket(packet::Packet p);
  void OnAck(const packet::Ack& ack);

  void Pump();
  void Enqueue(std::string header, std::shared_ptr<const std::string> payload, Held* held);
  void WriteNext();
  void OnWritten(uint64_t stream, absl::Status status);
  void Complete(std::unique_ptr<Held> held, absl::Status status);
  uint16_t NextPacketId();
  void UpdateRoom();

  void ArmKeepAlive();
  void OnKeepAliveCheck();

  const SessionOptions options_;
  loop::TimeSource* const time_;
  const Opener opener_;
  std::function<void()> on_connected_;

  Phase phase_ = Phase::kIdle;
  Done start_done_;             // until the first connect has an outcome
  int level_ = 4;
  bool level_worked_ = false;
  bool fallback_tried_ = false;
  uint64_t attempt_ = 0;        // tells a stale callback from the current
  uint64_t stream_id_ = 0;
  std::shared_ptr<Opening> opening_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<loop::Timer> attempt_timer_;
  std::unique_ptr<loop::Timer> reconnect_timer_;
  std::unique_ptr<loop::Timer> keepalive_timer_;
  ReconnectSeries lost_series_ = ReconnectSeries::ConnectionLost();
  ReconnectSeries failure_series_ = ReconnectSeries::ReconnectFailure();

  packet::Decoder decoder_;
  std::vector<char> read_buffer_;

  loop::Clock::time_point up_since_{};
  loop::Clock::time_point last_sent_{};
  loop::Clock::time_point last_received_{};
  std::optional<loop::Clock::time_point> ping_sent_;

  // Outgoing packets of the current stream, one write at a time.
  struct Out {
    std::string header;
    std::shared_ptr<const std::string> payload;
    // The publication a PUBLISH carries, by sequence number: it may be
    // complete (or dropped) before its turn comes.
    uint64_t seq = UINT64_MAX;
  };
  std::deque<Out> out_;
  bool writing_ = false;
  // Keeps the session until its DISCONNECT is written (Close).
  std::shared_ptr<Session> closing_;

  // Publications ahead number from 0, the others from far above, so that
  // the publishing order sorts the first before the second.
  uint64_t next_ahead_seq_ = 0;
  uint64_t next_seq_ = uint64_t{1} << 62;
  uint16_t last_packet_id_ = 0;
  // Not handed to the stream yet, in publishing order.
  std::deque<std::unique_ptr<Held>> waiting_;
  // Handed to the current stream and not complete, by sequence number.
  std::map<uint64_t, std::unique_ptr<Held>> handed_;
  std::map<uint16_t, Held*> by_packet_id_;
  bool suspect_handed_ = false;
  std::atomic<size_t> held_bytes_{0};
  size_t largest_publication_ = 0;

  std::atomic<bool> open_{false};
  std::atomic<bool> up_{false};
  std::atomic<bool> room_{true};
  std::atomic<bool> window_full_{false};
  std::atomic<bool> downgrade_seen_{false};
  std::atomic<bool> downgrade_told_{false};
};

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_SESSION_H_
