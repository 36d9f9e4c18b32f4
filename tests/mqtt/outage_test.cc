// The broker session under field faults, against a real mosquitto on
// loopback: many QoS 2 publications held over an outage, a topic the broker
// would close the session for, a message that keeps losing the session,
// and the bounds on what the session holds.
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/mqtt/broker_address.h"
#include "internal/handler/mqtt/mqtt_handler.h"
#include "internal/handler/mqtt/session.h"
#include "internal/handler/mqtt/transport.h"
#include "internal/loop/loop.h"
#include "internal/utils/logger/line_budget.h"
#include "internal/utils/logger/logger.h"
#include "tests/mqtt/broker_test_util.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using testing::Eventually;
using testing::Mosquitto;
using testing::MosquittoOptions;

// How often the broker's log shows `text`.
int Occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class OutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.QoS = 1;
    config::GlobalConfig = &config_;
    capture_ = std::make_shared<Capture>();
    logger::Log.AddHook(capture_);
    logger::Log.SetLevel(logger::Level::kDebug);
  }

  // Starts `broker_` and a handler connected to it.
  void Connect(MosquittoOptions options = {}) {
    broker_ = std::make_unique<Mosquitto>(options);
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
    config_.BrokerURL = absl::StrCat("tcp://127.0.0.1:", broker_->tcp_port());
    handler_.BuildMQTTConn();
    id_ = ClientIdOf(capture_->Text());
    ASSERT_FALSE(id_.empty());
  }

  // Publishes on a thread of its own, as the pull cycle does.
  void PublishAsync(const std::string& topic, std::string json) {
    publishers_.emplace_back([this, topic, json = std::move(json)] {
      handler_.SendMessageToMQTT(RawJSON{json}, topic, nullptr);
    });
  }
  void JoinPublishers() {
    for (auto& t : publishers_) t.join();
    publishers_.clear();
  }
  void TearDown() override { JoinPublishers(); }

  config::MQTTConfig config_;
  std::shared_ptr<Capture> capture_;
  std::unique_ptr<Mosquitto> broker_;
  MqttHandler handler_;
  std::string id_;
  std::vector<std::thread> publishers_;
};

// mosquitto takes 20 unacknowledged QoS 2 messages of a client and drops
// the rest after acknowledging them (PUBREC rc 151); the held publications
// must reach it a few at a time. All 68 sent at once lose 48.
TEST_F(OutageTest, HeldQoS2PublicationsAllArriveAfterAnOutage) {
  MosquittoOptions options;
  options.persistence = true;  // keeps the subscriber's queue over the restart
  ASSERT_NO_FATAL_FAILURE(Connect(options));
  config_.QoS = 2;
  Subscriber sub(broker_->tcp_port(), "sub-held2", /*persistent=*/true);
  ASSERT_TRUE(broker_->WaitForLog("sub-held2 2 #", absl::Seconds(5))) << broker_->Log();

  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return !handler_.IsConnected(); }, absl::Seconds(5)));
  constexpr int kHeld = 68;
  for (int i = 0; i < kHeld; ++i) PublishAsync("held2", absl::StrCat("[", i, "]"));
  absl::SleepFor(absl::Seconds(1));  // all of them held, not an assertion
  ASSERT_TRUE(broker_->Start()) << broker_->Log();
  JoinPublishers();
  EXPECT_TRUE(Eventually([&] { return handler_.IsConnected(); }, absl::Seconds(30))) << broker_->Log();
  EXPECT_TRUE(Eventually([&] { return sub.Messages().size() >= kHeld; }, absl::Seconds(30)))
      << capture_->Text() << "\n" << broker_->Log();
  for (int i = 0; i < kHeld; ++i) {
    EXPECT_TRUE(sub.WaitFor(absl::StrCat("2 0 held2 [", i, "]"), absl::Seconds(1))) << i;
  }
  EXPECT_EQ(sub.Messages().size(), static_cast<size_t>(kHeld));
  EXPECT_EQ(Occurrences(broker_->Log(), ", rc151)"), 0);
  EXPECT_EQ(capture_->Count("Error publishing"), 0) << capture_->Text();
}

// A category with a TAB in a topic template: the broker would close the
// session for the PUBLISH, so it is refused, and the good ones go on.
TEST_F(OutageTest, BadTopicIsRefusedAndGoodOnesKeepArriving) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Subscriber sub(broker_->tcp_port(), "sub-tab");
  ASSERT_TRUE(broker_->WaitForLog("sub-tab 2 #", absl::Seconds(5))) << broker_->Log();
  for (int qos : {0, 1}) {
    config_.QoS = qos;
    for (int round = 0; round < 3; ++round) {
      const std::string json = absl::StrCat("[", qos, ",", round, "]");
      handler_.SendMessageToMQTT(RawJSON{json}, "plant/bad\tcat/data", nullptr);
      handler_.SendMessageToMQTT(RawJSON{json}, "plant/good/data", nullptr);
      EXPECT_TRUE(sub.WaitFor(absl::StrCat(qos, " 0 plant/good/data ", json)));
    }
  }
  EXPECT_EQ(capture_->Count("error: Error publishing data to MQTT: invalid topic name: it holds the "
                            "control character U+0009"),
            6)
      << capture_->Text();
  EXPECT_EQ(capture_->Count("Published 0 data messages to topic 'plant/good/data'"), 6);
  EXPECT_EQ(capture_->Count("to topic 'plant/bad"), 0);
  EXPECT_EQ(Occurrences(broker_->Log(), " as " + id_ + " ("), 1) << broker_->Log();

  // With a line budget, the refusals beyond it are counted, not written.
  capture_->Clear();
  {
    logger::LineBudget budget(2);
    for (int i = 0; i < 5; ++i) handler_.SendMessageToMQTT(RawJSON{"[]"}, "bad\tcat", nullptr, &budget);
    handler_.SendMessageToMQTT(RawJSON{"[]"}, "plant/good/data", nullptr, &budget);
  }
  EXPECT_EQ(capture_->Count("Error publishing data to MQTT: invalid topic name"), 2) << capture_->Text();
  EXPECT_EQ(capture_->Count("3 more lines like \"Error publishing data to MQTT: ...\" were not logged"), 1)
      << capture_->Text();
  EXPECT_EQ(capture_->Count("Published 0 data messages to topic 'plant/good/data'"), 1);
}

// A message the broker closes the session for (here: a packet over its
// size limit) is sent again after the first loss, alone, and dropped after
// the second; the others go on, and the reconnections keep MQTT 3.1.1.
TEST_F(OutageTest, MessageThatKeepsLosingTheSessionIsDropped) {
  MosquittoOptions options;
  options.max_packet_size = 4096;
  ASSERT_NO_FATAL_FAILURE(Connect(options));
  Subscriber sub(broker_->tcp_port(), "sub-poison");
  ASSERT_TRUE(broker_->WaitForLog("sub-poison 2 #", absl::Seconds(5))) << broker_->Log();

  PublishAsync("plant/big", "[\"" + std::string(8000, 'x') + "\"]");
  for (int i = 0; i < 6; ++i) {
    PublishAsync("plant/small", absl::StrCat("[", i, "]"));
    absl::SleepFor(absl::Milliseconds(500));
  }
  const std::string dropped =
      "error: Error publishing data to MQTT: publication to topic 'plant/big' dropped: the broker session "
      "was lost 2 times in a row after it was sent";
  EXPECT_TRUE(Eventually([&] { return capture_->Count(dropped) == 1; }, absl::Seconds(30)))
      << capture_->Text() << "\n" << broker_->Log();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(sub.WaitFor(absl::StrCat("1 0 plant/small [", i, "]"), absl::Seconds(30)))
        << i << "\n" << capture_->Text() << "\n" << broker_->Log();
  }
  JoinPublishers();
  handler_.SendMessageToMQTT(RawJSON{"[\"after\"]"}, "plant/small", nullptr);
  EXPECT_TRUE(sub.WaitFor("1 0 plant/small [\"after\"]"));

  EXPECT_EQ(capture_->Count("to topic 'plant/big'"), 1) << capture_->Text();  // never "Published"
  const std::string log = broker_->Log();
  EXPECT_EQ(Occurrences(log, " as " + id_ + " (p2, c1, k60)."), 3) << log;  // the first connect and two
  EXPECT_EQ(Occurrences(log, " as " + id_ + " (p1"), 0) << log;
}

TEST_F(OutageTest, OversizedPublicationIsRefusedBeforeTheClient) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const size_t limit = SessionLimits().max_publication_bytes;
  handler_.SendMessageToMQTT(RawJSON{std::string(limit + 1, ' ')}, "plant/huge", nullptr);
  EXPECT_EQ(capture_->Lines().back(), absl::StrCat("error: Error publishing data to MQTT: publication of ",
                                                   limit + 1, " bytes is over the limit of ", limit, " bytes"));
  handler_.SendMessageToMQTT(RawJSON{"[]"}, "plant/small", nullptr);
  EXPECT_EQ(capture_->Count("Published 0 data messages to topic 'plant/small'"), 1) << capture_->Text();
  EXPECT_EQ(Occurrences(broker_->Log(), "Received PUBLISH from " + id_), 1) << broker_->Log();
}

// A held QoS 0 publication that has to make room after its publisher gave
// up waiting still gets its error line, from the session's callback.
TEST_F(OutageTest, DropAfterThePublisherGaveUpIsStillLogged) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  config_.QoS = 0;
  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return !handler_.IsConnected(); }, absl::Seconds(5)));
  const size_t half = SessionLimits().max_held_bytes / 2 + 1;
  handler_.SendMessageToMQTT(RawJSON{std::string(half, ' ')}, "plant/first", nullptr);
  EXPECT_EQ(capture_->Lines().back(), "error: Timeout while publishing data to MQTT");
  PublishAsync("plant/second", std::string(half, ' '));
  EXPECT_TRUE(Eventually(
      [&] {
        return capture_->Count(absl::StrCat("error: Error publishing data to MQTT: publication to topic "
                                            "'plant/first' dropped: more than ",
                                            SessionLimits().max_held_bytes,
                                            " bytes of publications wait for the broker")) == 1;
      },
      absl::Seconds(3)))
      << capture_->Text();
  JoinPublishers();
  EXPECT_EQ(capture_->Count("Published"), 0);
}

// What a session holds while the broker is away is bounded in bytes: the
// oldest waiting QoS 0 publications make room, a QoS 1 one is refused
// rather than dropped, and what was kept is delivered after the outage.
TEST(HeldBytesTest, OldestQoS0MakesRoomAndQoS1IsNeverDropped) {
  MosquittoOptions broker_options;
  broker_options.persistence = true;  // keeps the subscriber's queue over the restart
  Mosquitto broker(broker_options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  absl::StatusOr<std::optional<Endpoint>> endpoint =
      ResolveEndpoint(absl::StrCat("tcp://127.0.0.1:", broker.tcp_port()));
  ASSERT_TRUE(endpoint.ok() && endpoint->has_value());
  SessionOptions options;
  options.client_id = NewClientID();
  options.limits.max_held_bytes = 1000;
  options.limits.max_publication_bytes = 500;
  TransportOptions transport;
  transport.endpoint = **endpoint;
  loop::Loop loop;
  std::unique_ptr<loop::TimeSource> time = loop::AsioTimeSource(loop.Context());
  auto owned = std::make_shared<Session>(options, time.get(), [&loop, transport](OpenDone done) {
    return OpenTransport(loop.Context(), transport, std::move(done));
  });
  std::promise<absl::Status> started;
  loop.Post([&] { owned->Start([&](absl::Status s) { started.set_value(std::move(s)); }); });
  ASSERT_TRUE(started.get_future().get().ok());
  Session& session = *owned;
  Subscriber sub(broker.tcp_port(), "sub-bytes", /*persistent=*/true);
  ASSERT_TRUE(broker.WaitForLog("sub-bytes 2 #", absl::Seconds(5))) << broker.Log();

  std::mutex mu;
  std::map<std::string, absl::Status> outcomes;
  auto outcome = [&](const std::string& topic) -> std::optional<absl::Status> {
    std::lock_guard<std::mutex> lock(mu);
    auto it = outcomes.find(topic);
    if (it == outcomes.end()) return std::nullopt;
    return it->second;
  };
  // The outcome when it came at once (a refusal), else OK.
  auto publish = [&](const std::string& topic, int qos, size_t size = 396) {
    loop.RunAndWait([&] {
      Publication p;
      p.topic = topic;
      p.payload = std::make_shared<const std::string>(size, 'p');
      p.qos = qos;
      session.Publish(std::move(p), [&, topic](absl::Status status) {
        std::lock_guard<std::mutex> lock(mu);
        outcomes[topic] = std::move(status);
      });
    });
    return outcome(topic).value_or(absl::OkStatus());
  };

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !session.IsConnected(); }, absl::Seconds(5)));
  EXPECT_TRUE(session.CountsAsConnected());
  // Each takes 400 bytes (topic and payload): two fit.
  ASSERT_TRUE(publish("q0/a", 0).ok());
  ASSERT_TRUE(publish("q0/b", 0).ok());
  ASSERT_TRUE(publish("q1/c", 1).ok());  // a makes room
  ASSERT_TRUE(publish("q1/d", 1).ok());  // b makes room
  const absl::Status refused = publish("q1/e", 1);
  EXPECT_THAT(refused.message(), HasSubstr("publication to topic 'q1/e' refused: 800 bytes of publications "
                                           "already wait for the broker (limit 1000)"));
  EXPECT_THAT(publish("q1/f", 1, 501).message(), HasSubstr("publication of 501 bytes is over the limit of 500"));
  for (const char* topic : {"q0/a", "q0/b"}) {
    ASSERT_TRUE(outcome(topic).has_value()) << topic;
    EXPECT_EQ(outcome(topic)->message(), absl::StrCat("publication to topic '", topic, "' dropped: more than "
                                                      "1000 bytes of publications wait for the broker"));
  }
  EXPECT_FALSE(outcome("q1/c").has_value());

  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_TRUE(sub.WaitFor("1 0 q1/c " + std::string(396, 'p'), absl::Seconds(30)));
  EXPECT_TRUE(sub.WaitFor("1 0 q1/d " + std::string(396, 'p'), absl::Seconds(30)));
  EXPECT_TRUE(Eventually([&] { return outcome("q1/d").has_value(); }, absl::Seconds(5)));
  EXPECT_TRUE(outcome("q1/c")->ok());
  EXPECT_TRUE(outcome("q1/d")->ok());
  EXPECT_EQ(sub.Messages().size(), 2u);
  loop.RunAndWait([&] { session.Close(); });
}

}  // namespace
}  // namespace gateway::broker
