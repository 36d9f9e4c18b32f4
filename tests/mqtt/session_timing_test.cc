// The broker session's fixed behaviour on the wire, through the real
// handler on the daemon's loop, against a fake broker that scripts every
// packet: the attempt's 5 s and the fallback to 3.1, CONNACK refusals, a
// first packet that is no CONNACK, the ping timeout, the two reconnect
// series, resends with the duplicate flag, a broker that takes QoS 2 at
// QoS 1, and a port outside the range.
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/mqtt/mqtt_handler.h"
#include "internal/utils/logger/logger.h"
#include "tests/mqtt/broker_test_util.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::BrokerEvent;
using testing::BrokerScript;
using testing::ConnectAnswer;
using testing::FakeBroker;
using testing::PublishAnswer;
using Kind = BrokerEvent::Kind;

struct FatalExit : std::runtime_error {
  FatalExit() : std::runtime_error("fatal") {}
};

class SessionTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.QoS = 1;
    config_.BrokerURL = absl::StrCat("tcp://127.0.0.1:", broker_.port());
    config::GlobalConfig = &config_;
    logger::Log.AddHook(capture_);
    logger::Log.SetExit([](int) { throw FatalExit(); });
  }

  // The fatal line of a BuildMQTTConn that must fail, and how long it took.
  std::string FailedBuild(std::chrono::steady_clock::duration* took = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    MqttHandler handler;
    EXPECT_THROW(handler.BuildMQTTConn(), FatalExit);
    if (took != nullptr) *took = std::chrono::steady_clock::now() - start;
    std::string last;
    for (const std::string& line : capture_->Lines()) {
      if (line.rfind("fatal: ", 0) == 0) last = line.substr(7);
    }
    return last;
  }

  static std::chrono::duration<double> Gap(const BrokerEvent& a, const BrokerEvent& b) { return b.time - a.time; }

  config::MQTTConfig config_;
  FakeBroker broker_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST_F(SessionTimingTest, SilentBrokerFailsEachExchangeAfterFiveSecondsThenFallsBack) {
  broker_.SetScript({.on_connect = [](const testing::ReceivedConnect&, int, int) { return ConnectAnswer::Never(); }});
  std::chrono::steady_clock::duration took;
  EXPECT_EQ(FailedBuild(&took),
            "Error connecting to MQTT broker: network Error : connect timeout: the broker sent no CONNACK within 5 s");
  std::vector<BrokerEvent> connects = broker_.Events(Kind::kConnect);
  ASSERT_EQ(connects.size(), 2u) << broker_.Describe();
  EXPECT_EQ(connects[0].connect.protocol_name, "MQTT");
  EXPECT_EQ(connects[0].connect.level, 4);
  EXPECT_EQ(connects[1].connect.protocol_name, "MQIsdp");
  EXPECT_EQ(connects[1].connect.level, 3);
  EXPECT_NEAR(Gap(connects[0], connects[1]).count(), 5.0, 0.5);
  EXPECT_NEAR(std::chrono::duration<double>(took).count(), 10.0, 0.8);
}

TEST_F(SessionTimingTest, RefusalsFirstPacketsAndPorts) {
  const struct {
    ConnectAnswer second;  // the answer to the 3.1 CONNECT; 3.1.1 is refused with 1
    std::string fatal;
  } cases[] = {
      {ConnectAnswer::Refuse(1), "unacceptable protocol version"},
      {ConnectAnswer::Refuse(2), "identifier rejected"},
      {ConnectAnswer::Refuse(3), "server Unavailable"},
      {ConnectAnswer::Refuse(4), "bad user name or password"},
      {ConnectAnswer::Refuse(5), "not Authorized"},
      {ConnectAnswer::Instead(std::string("\xd0\x00", 2)), "network Error : non-CONNACK first packet received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatal);
    const int before = broker_.Count(Kind::kConnect);
    broker_.SetScript({.on_connect = [&c](const testing::ReceivedConnect& connect, int, int) {
      return connect.level == 4 ? ConnectAnswer::Refuse(1) : c.second;
    }});
    std::chrono::steady_clock::duration took;
    EXPECT_EQ(FailedBuild(&took), "Error connecting to MQTT broker: " + c.fatal);
    EXPECT_EQ(broker_.Count(Kind::kConnect), before + 2);
    EXPECT_LT(took, seconds(2));  // at once, not at a timeout
  }

  // A first packet that is no CONNACK ends the exchange at once, in 3.1.1 too.
  broker_.SetScript({.on_connect = [](const testing::ReceivedConnect&, int, int) {
    return ConnectAnswer::Instead(std::string("\x40\x02\x00\x01", 4));
  }});
  std::chrono::steady_clock::duration took;
  EXPECT_EQ(FailedBuild(&took), "Error connecting to MQTT broker: network Error : non-CONNACK first packet received");
  EXPECT_LT(took, seconds(2));

  config_.BrokerURL = "tcp://127.0.0.1:99999";
  EXPECT_EQ(FailedBuild(), "Error connecting to MQTT broker: network Error : dial tcp: address 127.0.0.1:99999: "
                           "invalid port");
  config_.BrokerURL = "tcp://127.0.0.1";
  EXPECT_EQ(FailedBuild(), "Error connecting to MQTT broker: network Error : dial tcp: address 127.0.0.1: missing "
                           "port in address");
}

TEST_F(SessionTimingTest, UnansweredPingLosesTheSessionTenSecondsLater) {
  broker_.SetScript({.answer_pingreq = false});
  MqttHandler handler;
  handler.BuildMQTTConn();
  ASSERT_TRUE(broker_.WaitForCount(Kind::kPingreq, 1, absl::Seconds(70))) << broker_.Describe();
  const BrokerEvent connect = broker_.Events(Kind::kConnect)[0];
  const BrokerEvent ping = broker_.Events(Kind::kPingreq)[0];
  EXPECT_NEAR(Gap(connect, ping).count(), 60.0, 1.0);
  // Lost 10 s after the ping; the first reconnection follows at once.
  ASSERT_TRUE(broker_.WaitForConnects(2, absl::Seconds(15))) << broker_.Describe();
  const BrokerEvent again = broker_.Events(Kind::kConnect)[1];
  EXPECT_NEAR(Gap(ping, again).count(), 10.0, 1.0);
  EXPECT_TRUE(testing::Eventually([&] { return handler.IsConnected(); }, absl::Seconds(5)));
  EXPECT_EQ(capture_->Count("warning"), 0) << capture_->Text();
}

TEST_F(SessionTimingTest, ReconnectAtOnceThenOneTwoFourSecondsAndResendWithDup) {
  MqttHandler handler;
  handler.BuildMQTTConn();
  // A QoS 1 publication that the broker never acknowledges.
  broker_.SetScript({.publish = PublishAnswer::kNone});
  std::thread publisher([&] { handler.SendMessageToMQTT(RawJSON{"[1]"}, "plant/data", nullptr); });
  ASSERT_TRUE(broker_.WaitForPublishes(1, absl::Seconds(5)));
  EXPECT_FALSE(broker_.Events(Kind::kPublish)[0].publish.dup);

  // Lost: three refused attempts, then accepted.
  broker_.SetScript({.on_connect = [](const testing::ReceivedConnect&, int attempt, int) {
    return attempt <= 4 ? ConnectAnswer::Refuse(3) : ConnectAnswer::Accept();
  }});
  broker_.CloseConnections();
  ASSERT_TRUE(broker_.WaitForConnects(5, absl::Seconds(20))) << broker_.Describe();
  std::vector<BrokerEvent> connects = broker_.Events(Kind::kConnect);
  std::vector<BrokerEvent> closed = broker_.Events(Kind::kClosed);
  ASSERT_FALSE(closed.empty());
  EXPECT_LT(Gap(closed[0], connects[1]).count(), 0.5);  // at once
  EXPECT_NEAR(Gap(connects[1], connects[2]).count(), 1.0, 0.3);
  EXPECT_NEAR(Gap(connects[2], connects[3]).count(), 2.0, 0.3);
  EXPECT_NEAR(Gap(connects[3], connects[4]).count(), 4.0, 0.3);
  EXPECT_EQ(connects[4].connect.level, 4);  // the version that worked, no fallback

  // Back: the unacknowledged publication goes again, flagged as a duplicate.
  ASSERT_TRUE(broker_.WaitForPublishes(2, absl::Seconds(5))) << broker_.Describe();
  const BrokerEvent resent = broker_.Events(Kind::kPublish)[1];
  EXPECT_TRUE(resent.publish.dup);
  EXPECT_EQ(resent.publish.topic, "plant/data");
  EXPECT_EQ(resent.publish.payload, "[1]");
  EXPECT_EQ(resent.connection, connects[4].connection);
  publisher.join();
}

TEST_F(SessionTimingTest, PubackForQoS2CountsAsDeliveredWithOneWarning) {
  config_.QoS = 2;
  broker_.SetScript({.publish = PublishAnswer::kPuback});
  MqttHandler handler;
  handler.BuildMQTTConn();
  for (int i = 0; i < 12; ++i) handler.SendMessageToMQTT(RawJSON{"[2]"}, "plant/data", nullptr);
  EXPECT_EQ(capture_->Count("Published 0 data messages to topic 'plant/data'"), 12) << capture_->Text();
  EXPECT_EQ(capture_->Count("acknowledged QoS 2 publications at QoS 1"), 1) << capture_->Text();
  EXPECT_EQ(broker_.Count(Kind::kPublish), 12);
  EXPECT_EQ(capture_->Count("Timeout"), 0);
}

}  // namespace
}  // namespace gateway::broker
