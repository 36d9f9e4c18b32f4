// A fake MQTT broker for integration tests, scripted packet by packet:
// it records everything a client sends and answers as the test says,
// including the answers no well-behaved broker gives (a refusal of level
// 4 only, no CONNACK at all, a PUBACK for QoS 2, another packet before
// CONNACK), and it can go away and come back on the same port.
//
//   FakeBroker broker;                        // 127.0.0.1, a free port
//   broker.SetScript({.on_connect = [](const ReceivedConnect& c, int attempt, int connection) {
//     return c.level == 4 ? ConnectAnswer::Refuse(1) : ConnectAnswer::Accept();
//   }});
//   ... the client connects to "tcp://127.0.0.1:" + std::to_string(broker.port()) ...
//   ASSERT_TRUE(broker.WaitForConnects(2, absl::Seconds(15))) << broker.Describe();
//   std::vector<BrokerEvent> connects = broker.Events(BrokerEvent::Kind::kConnect);
//   EXPECT_EQ(connects[1].connect.protocol_name, "MQIsdp");
//   EXPECT_GE(connects[1].time - connects[0].time, std::chrono::seconds(5));
//   ASSERT_TRUE(broker.WaitForPublishes(1, absl::Seconds(5)));
//   EXPECT_EQ(broker.Events(BrokerEvent::Kind::kPublish)[0].publish.qos, 1);
//   broker.Stop();                            // refused from now on
//   broker.Listen();                          // back, same port
//
// What it does on its own (the script's defaults): a CONNACK accepting
// every CONNECT; PUBACK for a QoS 1 PUBLISH; PUBREC for QoS 2, then
// PUBCOMP for its PUBREL; PINGRESP for PINGREQ; after DISCONNECT, after a
// refusing CONNACK and after a malformed packet (recorded as kMalformed)
// it closes the connection, as a broker does. It never sends PUBLISH on
// its own; SendRaw writes any other bytes.
//
// Threads: the broker runs its sockets on a thread of its own, started by
// the constructor and ended by the destructor. Every method is called from
// the test's thread (any one thread at a time); they wait until the broker
// thread has done what they ask, except SendRaw, which only queues the
// bytes. The script's functions run on the broker thread and must not
// call the broker.
#ifndef GATEWAY_TESTS_TESTING_FAKE_BROKER_H_
#define GATEWAY_TESTS_TESTING_FAKE_BROKER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "internal/handler/mqtt/packet.h"

namespace gateway::testing {

// A CONNECT as it came, flags and all.
struct ReceivedConnect {
  std::string protocol_name{};  // "MQTT", "MQIsdp", or whatever was sent
  int level = 0;
  uint8_t flags = 0;  // the connect flags byte
  bool clean_session = false;
  uint16_t keep_alive_seconds = 0;
  std::string client_id{};
  std::optional<broker::packet::Will> will{};
  std::optional<std::string> username{};  // present when its flag is set
  std::optional<std::string> password{};
};

struct BrokerEvent {
  enum class Kind {
    kAccepted,  // a connection was accepted
    kClosed,    // it is closed; `text` says by whom
    kConnect,   // `connect`
    kPublish,   // `publish` (payload.size() is the payload size)
    kPubrel,    // `packet_id`
    kPingreq,
    kDisconnect,
    kOther,      // any other packet: `first_byte`, `body`
    kMalformed,  // bytes no client may send: `text`; the connection is closed
  };
  Kind kind = Kind::kOther;
  int connection = 0;  // 1, 2, ... in the order accepted, over all Listen()s
  std::chrono::steady_clock::time_point time{};
  ReceivedConnect connect{};
  broker::packet::Publish publish{};
  uint16_t packet_id = 0;
  uint8_t first_byte = 0;
  std::string body{};
  // kClosed: "closed by the client", "closed by the broker", "reset by the
  // broker", "read failed: <reason>" (e.g. a reset by the client) or
  // "write failed: <reason>"; kMalformed: what is wrong.
  std::string text{};
};

// How the broker answers one CONNECT.
struct ConnectAnswer {
  enum class Action {
    kConnack,  // CONNACK with `return_code`; a refusal closes the connection after it
    kNone,     // nothing: the connection stays open and silent
    kClose,    // close the connection (FIN)
  };
  Action action = Action::kConnack;
  uint8_t return_code = 0;
  bool session_present = false;
  // Written before the answer, e.g. a PINGRESP ("\xD0\x00") or a PUBACK.
  std::string send_first{};
  // Waited before `send_first` and the answer.
  absl::Duration delay = absl::ZeroDuration();

  static ConnectAnswer Accept() { return {}; }
  static ConnectAnswer Refuse(uint8_t code) { return {.return_code = code}; }
  static ConnectAnswer Never() { return {.action = Action::kNone}; }
  // `bytes` and no CONNACK, e.g. Instead(std::string("\xD0\x00", 2)).
  static ConnectAnswer Instead(std::string bytes) { return {.action = Action::kNone, .send_first = std::move(bytes)}; }
  static ConnectAnswer Close() { return {.action = Action::kClose}; }
  // The same answer, `wait` later: Accept().After(absl::Seconds(6)).
  ConnectAnswer After(absl::Duration wait) && {
    delay = wait;
    return std::move(*this);
  }
};

enum class PublishAnswer {
  kNormal,  // QoS 1: PUBACK; QoS 2: PUBREC, and PUBCOMP for the PUBREL
  kNone,    // no answer at all
  kPuback,  // PUBACK for QoS 1 and for QoS 2, as a broker without QoS 2 does
};

struct BrokerScript {
  // Empty: accept. `attempt` counts the CONNECTs this broker has received
  // (1 for the first) over all connections and Listen()s; `connection` is
  // the connection's number.
  std::function<ConnectAnswer(const ReceivedConnect& connect, int attempt, int connection)> on_connect{};
  PublishAnswer publish = PublishAnswer::kNormal;
  bool answer_pubrel = true;
  bool answer_pingreq = true;
  // Connections accepted while this is set are never read: nothing is
  // recorded or answered, and the client's writes fill the socket buffers.
  bool never_read = false;
};

class FakeBroker {
 public:
  // Starts the broker thread and listens on 127.0.0.1, port 0.
  FakeBroker();
  // Closes every socket and ends the thread.
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // The port chosen by the first Listen, kept by every later one.
  int port() const { return port_; }

  // Listens again (after Stop or ListenFull) on port(). False when the
  // port cannot be bound (taken by another program meanwhile).
  bool Listen();
  // Listens on port() and accepts nothing, with the listen backlog full: a
  // client's connect is neither accepted nor refused (its SYN is dropped),
  // so it hangs until the client's own dial timeout.
  bool ListenFull();
  // Closes the listener (connects are refused from now on) and every
  // connection, as a broker that goes away.
  void Stop();
  // Drops every open connection at once: FIN, or RST with `reset` (the
  // kernel resets a connection whose received bytes are unread anyway, as
  // with never_read). The listener stays.
  void CloseConnections(bool reset = false);
  int OpenConnections() const;

  // Takes effect for the next packet of every connection.
  void SetScript(BrokerScript script);

  // Queues `bytes` for the connection; false when it is not open.
  bool SendRaw(int connection, std::string bytes);

  // Everything recorded so far, in order, or only events of one kind.
  std::vector<BrokerEvent> Events() const;
  std::vector<BrokerEvent> Events(BrokerEvent::Kind kind) const;
  int Count(BrokerEvent::Kind kind) const;
  // One line per event, for failure messages.
  std::string Describe() const;

  // Wait until `predicate` holds for the events, or the timeout passes.
  bool WaitFor(const std::function<bool(const std::vector<BrokerEvent>&)>& predicate, absl::Duration timeout) const;
  bool WaitForCount(BrokerEvent::Kind kind, int n, absl::Duration timeout) const;
  bool WaitForConnects(int n, absl::Duration timeout) const {
    return WaitForCount(BrokerEvent::Kind::kConnect, n, timeout);
  }
  bool WaitForPublishes(int n, absl::Duration timeout) const {
    return WaitForCount(BrokerEvent::Kind::kPublish, n, timeout);
  }

 private:
  class Loop;
  friend class Loop;

  void Record(BrokerEvent event);
  BrokerScript Script() const;

  std::unique_ptr<Loop> loop_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<BrokerEvent> events_;  // guarded by mutex_
  BrokerScript script_;              // guarded by mutex_
};

}  // namespace gateway::testing

#endif  // GATEWAY_TESTS_TESTING_FAKE_BROKER_H_
