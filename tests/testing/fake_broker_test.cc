// The fake broker driven by a raw socket client, so that the session's
// integration tests can trust what it records and answers.
#include "tests/testing/fake_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "internal/handler/mqtt/packet.h"

namespace gateway::testing {
namespace {

namespace packet = broker::packet;
using Kind = BrokerEvent::Kind;

// A blocking MQTT client of bytes, reading broker packets with the codec.
class RawClient {
 public:
  // Connects within `timeout`; connected() tells whether it did, error()
  // why not.
  explicit RawClient(int port, absl::Duration timeout = absl::Seconds(5)) {
    // Non-blocking for the connect alone, so that `timeout` can bound it.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      connected_ = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(timeout))) == 1) {
        socklen_t length = sizeof(error_);
        // The socket turns writable on failure as well; the pending error says whether the connect
        // worked, and is ECONNREFUSED for a closed port.
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error_, &length);
        connected_ = error_ == 0;
      } else {
        // Set here, not by the kernel: the connect is still under way when poll gives up.
        error_ = ETIMEDOUT;
      }
    } else {
      error_ = errno;
    }
    // Blocking again, so that Send hands over its bytes whole instead of failing on a full buffer.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~RawClient() { close(fd_); }

  bool connected() const { return connected_; }
  int error() const { return error_; }

  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that ends the test program. The assertion leaves Send only; the test itself goes on.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // The next packet from the broker, or nullopt when none comes in time
  // (or the connection ends; see `end_`).
  std::optional<packet::Packet> Read(absl::Duration timeout = absl::Seconds(5)) {
    // One deadline for the whole call, so a packet that trickles in does not restart the timeout.
    const absl::Time deadline = absl::Now() + timeout;
    while (true) {
      // The decoder is asked before the socket, because one recv may have brought several packets.
      absl::StatusOr<std::optional<packet::Packet>> next = decoder_.Next();
      EXPECT_TRUE(next.ok()) << next.status();
      if (!next.ok()) return std::nullopt;
      if (next->has_value()) return **next;
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Waits for the end of the connection: 0 for an orderly close (FIN),
  // the errno of a reset, or -1 when it stays open.
  int WaitForEnd(absl::Duration timeout = absl::Seconds(5)) {
    const absl::Time deadline = absl::Now() + timeout;
    // Packets that arrive meanwhile go to the decoder and do not count as the end.
    while (Fill(deadline)) {
    }
    return end_.value_or(-1);
  }

 private:
  bool Fill(absl::Time deadline) {
    // Once the end is seen it stays, so later calls return at once.
    if (end_) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Not below 0, since a negative timeout makes poll wait without limit.
    const int64_t wait = std::max<int64_t>(0, absl::ToInt64Milliseconds(deadline - absl::Now()));
    if (poll(&p, 1, static_cast<int>(wait)) != 1) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      end_ = n == 0 ? 0 : errno;
      return false;
    }
    decoder_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
  packet::Decoder decoder_;
  // Unset while no end was seen, 0 after a FIN, otherwise the errno of recv.
  std::optional<int> end_;
};

// Typed as packet::Packet so that it compares directly with what Read returns.
packet::Packet Connack(uint8_t code) { return packet::Connack{.return_code = code}; }
packet::Packet AckOf(packet::Type type, uint16_t id) { return packet::Ack{.type = type, .packet_id = id}; }

TEST(FakeBroker, AnswersAsABrokerAndRecordsEveryPacket) {
  FakeBroker broker;
  ASSERT_GT(broker.port(), 0);
  RawClient client(broker.port());
  ASSERT_TRUE(client.connected());

  client.Send(packet::Encode(packet::Connect{.keep_alive_seconds = 60,
                                             .client_id = "gw-1",
                                             .will = packet::Will{.topic = "w", .payload = "bye", .qos = 1},
                                             .username = "user",
                                             .password = "secret"}));
  EXPECT_EQ(client.Read(), Connack(0));
  // QoS 0 gets no answer. The next Read proves it: the first packet to come back is the PUBACK for
  // id 1.
  client.Send(packet::Encode(packet::Publish{.retain = true, .topic = "a/b", .payload = "zero"}));
  client.Send(packet::Encode(packet::Publish{.qos = 1, .topic = "a/b", .packet_id = 1, .payload = "one"}));
  EXPECT_EQ(client.Read(), AckOf(packet::Type::kPuback, 1));
  client.Send(packet::Encode(packet::Publish{.dup = true, .qos = 2, .topic = "a/b", .packet_id = 2, .payload = "two"}));
  EXPECT_EQ(client.Read(), AckOf(packet::Type::kPubrec, 2));
  client.Send(packet::Encode(packet::Ack{.type = packet::Type::kPubrel, .packet_id = 2}));
  EXPECT_EQ(client.Read(), AckOf(packet::Type::kPubcomp, 2));
  client.Send(packet::EncodePingreq());
  EXPECT_EQ(client.Read(), packet::Packet(packet::Pingresp{}));
  client.Send(std::string("\x82\x02\x00\x01", 4));  // SUBSCRIBE, cut short: recorded as it came
  client.Send(packet::EncodeDisconnect());
  EXPECT_EQ(client.WaitForEnd(), 0);

  // The broker closes the socket before it records kClosed, so the client can see the end a moment
  // earlier than the event is there.
  ASSERT_TRUE(broker.WaitForCount(Kind::kClosed, 1, absl::Seconds(5))) << broker.Describe();
  const std::vector<BrokerEvent> events = broker.Events();
  std::vector<Kind> kinds;
  for (const BrokerEvent& e : events) {
    kinds.push_back(e.kind);
    EXPECT_EQ(e.connection, 1);
    EXPECT_GE(e.time, events.front().time);
  }
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kAccepted, Kind::kConnect, Kind::kPublish, Kind::kPublish, Kind::kPublish,
                                      Kind::kPubrel, Kind::kPingreq, Kind::kOther, Kind::kDisconnect, Kind::kClosed}))
      << broker.Describe();

  const ReceivedConnect& connect = events[1].connect;
  EXPECT_EQ(connect.protocol_name, "MQTT");
  EXPECT_EQ(connect.level, 4);
  // 0x80 username + 0x40 password + 0x08 will QoS 1 + 0x04 will + 0x02 clean session.
  EXPECT_EQ(connect.flags, 0xCE);
  EXPECT_TRUE(connect.clean_session);
  EXPECT_EQ(connect.keep_alive_seconds, 60);
  EXPECT_EQ(connect.client_id, "gw-1");
  EXPECT_EQ(connect.will, (packet::Will{.topic = "w", .payload = "bye", .qos = 1}));
  EXPECT_EQ(connect.username, "user");
  EXPECT_EQ(connect.password, "secret");

  // Positions follow the list of kinds above: 2 to 4 are the publishes, 5 the PUBREL, 7 the
  // SUBSCRIBE and 9 the close.
  EXPECT_EQ(events[2].publish, (packet::Publish{.retain = true, .topic = "a/b", .payload = "zero"}));
  EXPECT_EQ(events[4].publish,
            (packet::Publish{.dup = true, .qos = 2, .topic = "a/b", .packet_id = 2, .payload = "two"}));
  EXPECT_EQ(events[5].packet_id, 2);
  EXPECT_EQ(events[7].first_byte, 0x82);
  EXPECT_EQ(events[7].body, std::string("\x00\x01", 2));
  EXPECT_EQ(events[9].text, "closed by the broker");
}

TEST(FakeBroker, ConnectAnswersFollowTheScriptByAttempt) {
  FakeBroker broker;
  // Refuses level 4 (and closes), accepts level 3; the third attempt
  // gets a PINGRESP instead of a CONNACK.
  broker.SetScript({.on_connect = [](const ReceivedConnect& c, int attempt, int) {
    // Tested before the level, as the third client also sends level 4 and would be refused
    // otherwise.
    if (attempt == 3) return ConnectAnswer::Instead(std::string("\xD0\x00", 2));
    return c.level == 4 ? ConnectAnswer::Refuse(1) : ConnectAnswer::Accept();
  }});
  {
    RawClient client(broker.port());
    client.Send(packet::Encode(packet::Connect{.client_id = "c"}));
    EXPECT_EQ(client.Read(), Connack(1));
    // The refusal arrives whole before the FIN, since the broker closes only after its writes are
    // done.
    EXPECT_EQ(client.WaitForEnd(), 0);
  }
  {
    RawClient client(broker.port());
    // Level 3 makes the codec send the older protocol name, checked below.
    client.Send(packet::Encode(packet::Connect{.level = 3, .client_id = "c"}));
    EXPECT_EQ(client.Read(), Connack(0));
  }
  {
    RawClient client(broker.port());
    client.Send(packet::Encode(packet::Connect{.client_id = "c"}));
    EXPECT_EQ(client.Read(), packet::Packet(packet::Pingresp{}));
    // Nothing follows the PINGRESP: the connection stays open without a CONNACK.
    EXPECT_EQ(client.Read(absl::Milliseconds(300)), std::nullopt);
  }
  ASSERT_TRUE(broker.WaitForConnects(3, absl::Seconds(5)));
  const std::vector<BrokerEvent> connects = broker.Events(Kind::kConnect);
  EXPECT_EQ(connects[1].connect.protocol_name, "MQIsdp");
  EXPECT_EQ(connects[1].connect.level, 3);
  // Connection numbers run on over the three clients and do not start again for each.
  EXPECT_EQ(connects[2].connection, 3);
}

TEST(FakeBroker, ConnectAnswerAfterADelay) {
  FakeBroker broker;
  broker.SetScript({.on_connect = [](const ReceivedConnect&, int, int) {
    return ConnectAnswer::Accept().After(absl::Milliseconds(500));
  }});
  RawClient client(broker.port());
  client.Send(packet::Encode(packet::Connect{.client_id = "c"}));
  // 200 ms is well inside the 500 ms delay; the second Read then waits for the rest of it.
  EXPECT_EQ(client.Read(absl::Milliseconds(200)), std::nullopt);
  EXPECT_EQ(client.Read(), Connack(0));
}

TEST(FakeBroker, ScriptCanWithholdAnswers) {
  FakeBroker broker;
  broker.SetScript({.publish = PublishAnswer::kPuback, .answer_pingreq = false});
  RawClient client(broker.port());
  client.Send(packet::Encode(packet::Connect{.client_id = "c"}));
  EXPECT_EQ(client.Read(), Connack(0));
  client.Send(packet::Encode(packet::Publish{.qos = 2, .topic = "t", .packet_id = 7}));
  EXPECT_EQ(client.Read(), AckOf(packet::Type::kPuback, 7));  // no QoS 2 at this broker
  client.Send(packet::EncodePingreq());
  EXPECT_EQ(client.Read(absl::Milliseconds(300)), std::nullopt);

  // Replaces the whole script, so answer_pingreq is back at its default of true. It applies to the
  // connection already open.
  broker.SetScript({.publish = PublishAnswer::kNone, .answer_pubrel = false});
  client.Send(packet::Encode(packet::Publish{.qos = 1, .topic = "t", .packet_id = 8}));
  client.Send(packet::Encode(packet::Ack{.type = packet::Type::kPubrel, .packet_id = 7}));
  EXPECT_EQ(client.Read(absl::Milliseconds(300)), std::nullopt);
  // Two, because the QoS 2 publish with id 7 from the first script is counted as well. Withholding
  // an answer does not keep a packet from being recorded.
  EXPECT_TRUE(broker.WaitForPublishes(2, absl::Seconds(5)));
  EXPECT_EQ(broker.Count(Kind::kPubrel), 1);
}

TEST(FakeBroker, GoesAwayAndComesBackOnTheSamePort) {
  FakeBroker broker;
  const int port = broker.port();
  RawClient first(port);
  // The kernel completes a connect before the broker has accepted it, so the count of open
  // connections is reliable only after this event.
  ASSERT_TRUE(broker.WaitForCount(Kind::kAccepted, 1, absl::Seconds(5)));
  EXPECT_EQ(broker.OpenConnections(), 1);

  broker.Stop();
  // Stop closes the accepted connections too, with a FIN as the client left nothing unread.
  EXPECT_EQ(first.WaitForEnd(), 0);
  EXPECT_EQ(broker.OpenConnections(), 0);
  RawClient refused(port);
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.error(), ECONNREFUSED);

  ASSERT_TRUE(broker.Listen());
  EXPECT_EQ(broker.port(), port);
  RawClient again(port);
  ASSERT_TRUE(again.connected());
  again.Send(packet::Encode(packet::Connect{.client_id = "c"}));
  EXPECT_EQ(again.Read(), Connack(0));
  // The refused client was not accepted and used up no number, so the new one is 2.
  EXPECT_EQ(broker.Events(Kind::kConnect).at(0).connection, 2);
}

TEST(FakeBroker, CloseConnectionsWithFinOrReset) {
  FakeBroker broker;
  RawClient a(broker.port());
  RawClient b(broker.port());
  // CloseConnections reaches just the connections the broker has accepted, so both must be in
  // before the call.
  ASSERT_TRUE(broker.WaitForCount(Kind::kAccepted, 2, absl::Seconds(5)));
  broker.CloseConnections();
  EXPECT_EQ(a.WaitForEnd(), 0);
  EXPECT_EQ(b.WaitForEnd(), 0);

  RawClient c(broker.port());
  // Three, as the count includes the two accepted earlier.
  ASSERT_TRUE(broker.WaitForCount(Kind::kAccepted, 3, absl::Seconds(5)));
  broker.CloseConnections(/*reset=*/true);
  EXPECT_EQ(c.WaitForEnd(), ECONNRESET);
  // No wait is needed: CloseConnections returns after the broker thread has recorded the close.
  EXPECT_EQ(broker.Events(Kind::kClosed).back().text, "reset by the broker");
}

TEST(FakeBroker, FullBacklogLeavesConnectsHanging) {
  FakeBroker broker;
  ASSERT_TRUE(broker.ListenFull());
  RawClient hanging(broker.port(), absl::Milliseconds(500));
  EXPECT_FALSE(hanging.connected());
  EXPECT_EQ(hanging.error(), ETIMEDOUT);
  // The connects that fill the backlog are not accepted either, so they leave no event.
  EXPECT_EQ(broker.Count(Kind::kAccepted), 0);

  // Takes down the full listener and its fillers and accepts again on the same port.
  ASSERT_TRUE(broker.Listen());
  RawClient client(broker.port());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(broker.WaitForCount(Kind::kAccepted, 1, absl::Seconds(5)));
}

TEST(FakeBroker, NeverReadConnectionsStaySilent) {
  FakeBroker broker;
  // Set before the client connects, because never_read is looked at when a connection is accepted.
  broker.SetScript({.never_read = true});
  RawClient client(broker.port());
  client.Send(packet::Encode(packet::Connect{.client_id = "c"}));
  EXPECT_EQ(client.Read(absl::Milliseconds(300)), std::nullopt);
  EXPECT_EQ(broker.Count(Kind::kConnect), 0);
  // Unread does not mean closed: the broker still holds the connection.
  EXPECT_EQ(broker.OpenConnections(), 1);
}

TEST(FakeBroker, SendRawAndMalformedPackets) {
  FakeBroker broker;
  RawClient client(broker.port());
  // SendRaw finds a connection by its number, and number 1 exists only once it is accepted. No
  // CONNECT is needed for it.
  ASSERT_TRUE(broker.WaitForCount(Kind::kAccepted, 1, absl::Seconds(5)));
  EXPECT_TRUE(broker.SendRaw(1, packet::Encode(packet::Ack{.type = packet::Type::kPuback, .packet_id = 9})));
  EXPECT_FALSE(broker.SendRaw(2, "x"));
  EXPECT_EQ(client.Read(), AckOf(packet::Type::kPuback, 9));

  // Four length bytes in a row announce another one, which the format does not allow. The broker
  // gives up at the fourth, so the 0x01 is not looked at.
  client.Send(std::string("\x30\xff\xff\xff\xff\x01", 6));
  EXPECT_EQ(client.WaitForEnd(), 0);
  // Recorded before the socket is closed, so it is there once the client has seen the end.
  const std::vector<BrokerEvent> malformed = broker.Events(Kind::kMalformed);
  ASSERT_EQ(malformed.size(), 1u) << broker.Describe();
  EXPECT_EQ(malformed[0].text, "malformed remaining length");
}

}  // namespace
}  // namespace gateway::testing
