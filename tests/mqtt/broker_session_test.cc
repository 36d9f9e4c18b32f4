// The broker session and the publisher against a real mosquitto on
// loopback: every transport, credentials, refused connects, the publish
// QoS, and a broker restart in the middle of a QoS 1 stream.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/mqtt/mqtt_handler.h"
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
using testing::Subprocess;

struct FatalExit : std::runtime_error {
  FatalExit() : std::runtime_error("fatal") {}
};

class BrokerSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MosquittoOptions options;
    options.tls = true;
    options.unix_socket = true;
    options.user = "gw";
    options.password = "s3cret";
    broker_ = new Mosquitto(options);
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    config_.QoS = 1;
    config::GlobalConfig = &config_;
    capture_ = std::make_shared<Capture>();
    logger::Log.AddHook(capture_);
    logger::Log.SetLevel(logger::Level::kDebug);
    logger::Log.SetExit([](int) { throw FatalExit(); });
    ::unsetenv("SSL_CERT_FILE");
  }
  void TearDown() override { capture_->Clear(); }

  std::string Tcp() const { return absl::StrCat("tcp://127.0.0.1:", broker_->tcp_port()); }

  // Connects with broker_url `url`; on a fatal line gives its message.
  std::string ConnectFails(const std::string& url) {
    config_.BrokerURL = url;
    MqttHandler handler;
    try {
      handler.BuildMQTTConn();
    } catch (const FatalExit&) {
      const auto lines = capture_->Lines();
      return lines.empty() ? "" : lines.back();
    }
    return "connected";
  }

  static Mosquitto* broker_;
  config::MQTTConfig config_;
  std::shared_ptr<Capture> capture_;
};

Mosquitto* BrokerSessionTest::broker_ = nullptr;

TEST_F(BrokerSessionTest, EveryTransportConnectsAndPublishes) {
  ::setenv("SSL_CERT_FILE", broker_->ca_file().c_str(), 1);
  const std::string tls = absl::StrCat("localhost:", broker_->tls_port());
  struct Case {
    std::string url, address;
  } cases[] = {
      {Tcp() + "/ignored/path?q=1", Tcp()},
      {absl::StrCat("MQTT://127.0.0.1:", broker_->tcp_port()), Tcp().replace(0, 3, "mqtt")},
      {"mqtts://" + tls, "mqtts://" + tls},
      {"SSL://" + tls, "ssl://" + tls},
      {"tls://" + tls, "tls://" + tls},
      {"mqtt+ssl://" + tls, "mqtt+ssl://" + tls},
      {"unix://" + broker_->unix_path(), "unix://" + broker_->unix_path()},
  };
  Subscriber sub(broker_->tcp_port(), "sub-transports");
  ASSERT_TRUE(broker_->WaitForLog("sub-transports 2 #", absl::Seconds(5))) << broker_->Log();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    config_.BrokerURL = c.url;
    MqttHandler handler;
    ASSERT_NO_THROW(handler.BuildMQTTConn()) << capture_->Text();
    EXPECT_EQ(capture_->Count("Using broker_url configuration: " + c.address), 1) << capture_->Text();
    const std::string id = ClientIdOf(capture_->Text());
    ASSERT_FALSE(id.empty()) << capture_->Text();
    EXPECT_THAT(capture_->Text(), HasSubstr("MQTT connected to " + c.address + " with client ID: " + id));
    // The broker's own view of the CONNECT: 3.1.1, clean session, keep-alive
    // 60, and no user name.
    EXPECT_TRUE(broker_->WaitForLog(" as " + id + " (p2, c1, k60).", absl::Seconds(5))) << broker_->Log();

    const std::string topic = absl::StrCat("transport/", n++);
    handler.SendMessageToMQTT(RawJSON{"[]"}, topic, nullptr);
    EXPECT_TRUE(sub.WaitFor("1 0 " + topic + " []")) << capture_->Text();
    // Far beyond one socket buffer: written in one piece where the socket
    // takes it, and in as many as it needs where not.
    const std::string big = "[\"" + std::string(600'000, 'x') + "\"]";
    handler.SendMessageToMQTT(RawJSON{big}, topic + "/big", nullptr);
    EXPECT_TRUE(sub.WaitFor("1 0 " + topic + "/big " + big)) << capture_->Text();
    handler.CloseMQTTConn();
    capture_->Clear();
  }
}

TEST_F(BrokerSessionTest, TlsRefusesAWrongHostNameAndAnUntrustedBroker) {
  // Not trusted: the CA is not among the host's roots.
  EXPECT_THAT(ConnectFails(absl::StrCat("mqtts://localhost:", broker_->tls_port())),
              HasSubstr("fatal: Error connecting to MQTT broker: network Error : "));
  ::setenv("SSL_CERT_FILE", broker_->ca_file().c_str(), 1);
  // Trusted CA, but the certificate names wrong.example.
  EXPECT_THAT(ConnectFails(absl::StrCat("mqtts://localhost:", broker_->tls_wrong_host_port())),
              HasSubstr("fatal: Error connecting to MQTT broker: network Error : "));
  // The same CA through SSL_CERT_DIR instead.
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(std::system(("openssl rehash " + broker_->dir() + " >/dev/null 2>&1").c_str()), 0);
  ::setenv("SSL_CERT_DIR", broker_->dir().c_str(), 1);
  EXPECT_EQ(ConnectFails(absl::StrCat("mqtts://localhost:", broker_->tls_port())), "connected");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(BrokerSessionTest, CredentialsOnlyFromTheUrlAndNeverLogged) {
  config_.Broker.MQTT_USER = "legacy-user";
  config_.Broker.MQTT_PASSWORD = "legacy-pass";
  // No user-info: nothing is sent, although MQTT_USER is set.
  ASSERT_EQ(ConnectFails(Tcp()), "connected");
  std::string id = ClientIdOf(capture_->Text());
  EXPECT_TRUE(broker_->WaitForLog(" as " + id + " (p2, c1, k60).", absl::Seconds(5)));

  // Right credentials, percent-encoded in the URL.
  const std::string auth = absl::StrCat("127.0.0.1:", broker_->auth_port());
  capture_->Clear();
  ASSERT_EQ(ConnectFails("tcp://g%77:s3cr%65t@" + auth), "connected");
  id = ClientIdOf(capture_->Text());
  EXPECT_TRUE(broker_->WaitForLog(" as " + id + " (p2, c1, k60, u'gw').", absl::Seconds(5)))
      << broker_->Log();
  EXPECT_THAT(capture_->Text(), HasSubstr("Using broker_url configuration: tcp://" + auth));

  // Wrong password, and no credentials at all, are refused.
  capture_->Clear();
  EXPECT_THAT(ConnectFails("tcp://gw:wrong@" + auth),
              ::testing::MatchesRegex("fatal: Error connecting to MQTT broker: "
                                      "(not Authorized|bad user name or password)"));
  EXPECT_THAT(ConnectFails("tcp://" + auth),
              ::testing::MatchesRegex("fatal: Error connecting to MQTT broker: "
                                      "(not Authorized|bad user name or password)"));
  EXPECT_THAT(capture_->Text(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(capture_->Text(), ::testing::Not(HasSubstr("wrong@")));
  EXPECT_THAT(capture_->Text(), ::testing::Not(HasSubstr("legacy-pass")));
}

TEST_F(BrokerSessionTest, StartFailuresEndWithTheirTexts) {
  const std::string closed_port = absl::StrCat("tcp://127.0.0.1:", testing::FreePort());
  // A listener that takes the connection and never answers CONNECT: both
  // protocol levels run into the connect timeout.
  const int silent_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(silent_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(silent_fd, 4), 0);
  ::getsockname(silent_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent = absl::StrCat("tcp://127.0.0.1:", ntohs(addr.sin_port));
  const std::string missing_socket = broker_->dir() + "absent.sock";
  struct Case {
    std::string url, fatal;
  } cases[] = {
      {"127.0.0.1:1883", "fatal: Error parsing broker_url: parse \"127.0.0.1:1883\": first path "
                         "segment in URL cannot contain colon"},
      {"localhost:1883", "fatal: Error connecting to MQTT broker: network Error : unknown protocol"},
      {"http://127.0.0.1:1883", "fatal: Error connecting to MQTT broker: network Error : unknown protocol"},
      {closed_port, "fatal: Error connecting to MQTT broker: network Error : "},
      {silent, "fatal: Error connecting to MQTT broker: network Error : "},
      {"unix://" + missing_socket, "fatal: Error connecting to MQTT broker: network Error : dial unix " +
                                       missing_socket + ": connect: no such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ConnectFails(c.url), HasSubstr(c.fatal)) << c.url;
  }

  // Legacy settings whose host makes the address unparsable.
  config_.Broker = {"tcp", "bad host", std::to_string(broker_->tcp_port()), "", "", "", "", ""};
  EXPECT_EQ(ConnectFails(""), "fatal: Error connecting to MQTT broker: no servers defined to connect to");
  EXPECT_THAT(capture_->Text(),
              HasSubstr(absl::StrCat("Using legacy broker configuration: tcp://bad host:", broker_->tcp_port())));
  config_.Broker = {"tcp", "127.0.0.1", std::to_string(broker_->tcp_port()), "", "", "", "", ""};
  EXPECT_EQ(ConnectFails(""), "connected");
  ::close(silent_fd);
}

TEST_F(BrokerSessionTest, EachBuildOpensItsOwnSessionWithAFreshId) {
  config_.BrokerURL = Tcp();
  MqttHandler a, b;
  a.BuildMQTTConn();
  const std::string first = ClientIdOf(capture_->Text());
  b.BuildMQTTConn();
  const std::string second = ClientIdOf(capture_->Text());
  EXPECT_NE(first, second);
  MqttHandler copy = a;
  EXPECT_EQ(copy.MQTTClient, a.MQTTClient);
  EXPECT_TRUE(copy.IsConnected());
  EXPECT_FALSE(MqttHandler().IsConnected());
  a.CloseMQTTConn();
  EXPECT_FALSE(copy.IsConnected());
  EXPECT_TRUE(broker_->WaitForLog("Client " + first + " disconnected.", absl::Seconds(5)));
  copy.SendMessageToMQTT(RawJSON{"[]"}, "t", nullptr);
  EXPECT_EQ(capture_->Lines().back(), "error: MQTT client not connected");
}

TEST_F(BrokerSessionTest, PublishesWithTheConfiguredQoSNeverRetained) {
  config_.BrokerURL = Tcp();
  MqttHandler handler;
  handler.BuildMQTTConn();
  Subscriber sub(broker_->tcp_port(), "sub-qos");
  ASSERT_TRUE(broker_->WaitForLog("sub-qos 2 #", absl::Seconds(5)));
  const std::pair<int64_t, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {-1, 1}, {256, 0}, {258, 2}};
  for (auto [configured, qos] : cases) {
    config_.QoS = configured;
    const std::string topic = absl::StrCat("qos/", configured);
    handler.SendMessageToMQTT(std::vector<config::InfluxDataFormat>(), topic, nullptr);
    EXPECT_TRUE(sub.WaitFor(absl::StrCat(qos, " 0 ", topic, " []"))) << configured;
    EXPECT_EQ(capture_->Count("info: Published 0 data messages to topic '" + topic + "'"), 1);
  }
  EXPECT_EQ(capture_->Count("debug: Sample message: []"), 7);
}

TEST_F(BrokerSessionTest, PublisherOutcomes) {
  config_.BrokerURL = Tcp();
  MqttHandler unbuilt;
  unbuilt.SendMessageToMQTT(RawJSON{"[]"}, "t", nullptr);
  EXPECT_EQ(capture_->Lines().back(), "error: MQTT client not connected");

  MqttHandler handler;
  handler.BuildMQTTConn();
  const std::string id = ClientIdOf(capture_->Text());
  Subscriber sub(broker_->tcp_port(), "sub-outcomes");
  ASSERT_TRUE(broker_->WaitForLog("sub-outcomes 2 #", absl::Seconds(5)));

  capture_->Clear();
  handler.SendMessageToMQTT(Payload{}, "t", nullptr);
  handler.SendMessageToMQTT(RawJSON{"[]"}, "", nullptr);
  EXPECT_EQ(capture_->Count("warning: Warning: Data incomplete or topic missing"), 2);

  std::vector<config::InfluxDataFormat> points(500);
  points[250].Fields["value"] = std::numeric_limits<double>::quiet_NaN();
  handler.SendMessageToMQTT(points, "nan", nullptr);
  EXPECT_EQ(capture_->Lines().back(), "error: Error encoding data to JSON: json: unsupported value: NaN");

  // A wildcard in the topic would make the broker drop the session: the
  // publication is refused and the session goes on.
  for (const std::string& bad : {std::string("plant/+/data"), std::string("plant/#"), std::string("pl\0nt", 5)}) {
    capture_->Clear();
    handler.SendMessageToMQTT(RawJSON{"[]"}, bad, nullptr);
    EXPECT_THAT(capture_->Lines().back(), HasSubstr("error: Error publishing data to MQTT: invalid topic name"));
  }
  std::vector<config::MqttAlarmFormat> alarms(2);
  alarms[1].AlarmClassID = 7;
  capture_->Clear();
  handler.SendMessageToMQTT(alarms, "alarms", nullptr);
  EXPECT_EQ(capture_->Count("info: Published 2 alarm messages to topic 'alarms'"), 1) << capture_->Text();
  EXPECT_TRUE(sub.WaitFor("1 0 alarms [{},{\"alarmClassId\":7}]"));
  EXPECT_THAT(broker_->Log(), ::testing::Not(HasSubstr("Client " + id + " disconnected")));

  // The sample shows the first 100 bytes only.
  const std::string long_json = "[\"" + std::string(1000, 'x') + "\"]";
  handler.SendMessageToMQTT(RawJSON{long_json}, "long", nullptr);
  EXPECT_EQ(capture_->Lines().back(), "debug: Sample message: " + long_json.substr(0, 100));
}

TEST_F(BrokerSessionTest, ManyPublishersShareOneSession) {
  config_.BrokerURL = Tcp();
  MqttHandler handler;
  handler.BuildMQTTConn();
  Subscriber sub(broker_->tcp_port(), "sub-many");
  ASSERT_TRUE(broker_->WaitForLog("sub-many 2 #", absl::Seconds(5)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([handler, i] {
      handler.SendMessageToMQTT(RawJSON{absl::StrCat("[", i, "]")}, "many", nullptr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture_->Count("Published 0 data messages to topic 'many'"), 16);
  EXPECT_TRUE(Eventually([&] { return sub.Messages().size() == 16; }, absl::Seconds(10)));
}

// The pull cycle publishes from the loop's own thread: neither way of
// publishing may wait there for the loop, and both still report.
TEST_F(BrokerSessionTest, PublishingFromTheLoopThreadDoesNotWaitForIt) {
  config_.BrokerURL = Tcp();
  MqttHandler handler;
  handler.BuildMQTTConn();
  Subscriber sub(broker_->tcp_port(), "sub-loop");
  ASSERT_TRUE(broker_->WaitForLog("sub-loop 2 #", absl::Seconds(5)));
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> returned;
  loop::ProcessLoop().Post([&handler, &returned, finished] {
    handler.SendMessageToMQTT(RawJSON{"[1]"}, "loop/blocking", nullptr);
    handler.PublishAsync(RawJSON{"[2]"}, "loop/async", nullptr, [finished] { *finished = true; });
    returned.set_value();
  });
  ASSERT_EQ(returned.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(sub.WaitFor("1 0 loop/blocking [1]"));
  EXPECT_TRUE(sub.WaitFor("1 0 loop/async [2]"));
  EXPECT_TRUE(Eventually([&] { return finished->load(); }, absl::Seconds(5)));
  EXPECT_TRUE(Eventually([&] { return capture_->Count("messages to topic 'loop/") == 2; }, absl::Seconds(5)))
      << capture_->Text();
}

// One run's many groups: every publication goes out, but only the first
// 100 success lines of the run are written, then one summary line.
TEST_F(BrokerSessionTest, SuccessLinesOfOneRunAreCapped) {
  config_.BrokerURL = Tcp();
  config_.QoS = 0;
  MqttHandler handler;
  handler.BuildMQTTConn();
  Subscriber sub(broker_->tcp_port(), "sub-capped");
  ASSERT_TRUE(broker_->WaitForLog("sub-capped 2 #", absl::Seconds(5)));
  {
    auto budget = std::make_shared<logger::LineBudget>();
    for (int i = 0; i < 130; ++i) {
      handler.SendMessageToMQTT(RawJSON{"[]"}, absl::StrCat("group/", i), nullptr, budget.get());
    }
  }
  EXPECT_EQ(capture_->Count("Published 0 data messages to topic 'group/"), 100);
  EXPECT_EQ(capture_->Count("info: 30 more lines like \"Published ...\" were not logged"), 1) << capture_->Text();
  EXPECT_TRUE(Eventually([&] { return sub.Messages().size() == 130; }, absl::Seconds(10)));
}

// mosquitto 2.0 cannot bind a WebSocket listener to loopback alone, so this
// broker lives in a network namespace of its own (root only).
TEST(WebSocketTest, ConnectsAndPublishesOverWebSocket) {
  if (::geteuid() != 0 || std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs a private network namespace (root)";
  }
  MosquittoOptions options;
  options.websocket = true;
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  config::MQTTConfig config;
  config.QoS = 2;
  config.BrokerURL = absl::StrCat("WS://127.0.0.1:", broker.websocket_port(), "/some/path");
  config::GlobalConfig = &config;
  auto capture = std::make_shared<Capture>();
  logger::Log.AddHook(capture);
  Subscriber sub(broker.tcp_port(), "sub-ws");
  ASSERT_TRUE(broker.WaitForLog("sub-ws 2 #", absl::Seconds(5))) << broker.Log();
  MqttHandler handler;
  handler.BuildMQTTConn();
  const std::string id = ClientIdOf(capture->Text());
  EXPECT_THAT(capture->Text(),
              HasSubstr(absl::StrCat("MQTT connected to ws://127.0.0.1:", broker.websocket_port())));
  EXPECT_TRUE(broker.WaitForLog(" as " + id + " (p2, c1, k60).", absl::Seconds(5))) << broker.Log();
  handler.SendMessageToMQTT(RawJSON{"[1]"}, "ws", nullptr);
  EXPECT_TRUE(sub.WaitFor("2 0 ws [1]")) << capture->Text();
}

// The broker goes away in the middle of a QoS 1 stream and comes back: the
// session returns by itself and every message published meanwhile arrives.
// A QoS 0 message of the outage is either delivered or reported as failed,
// never reported as published and lost.
TEST(BrokerRestartTest, QoS1StreamSurvivesARestart) {
  MosquittoOptions options;
  options.persistence = true;  // keeps the subscriber's queue over the restart
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  config::MQTTConfig config;
  config.QoS = 1;
  config.BrokerURL = absl::StrCat("tcp://127.0.0.1:", broker.tcp_port());
  config::GlobalConfig = &config;
  auto capture = std::make_shared<Capture>();
  logger::Log.AddHook(capture);
  Subscriber sub(broker.tcp_port(), "sub-restart", /*persistent=*/true);
  ASSERT_TRUE(broker.WaitForLog("sub-restart 2 #", absl::Seconds(5))) << broker.Log();

  MqttHandler handler;
  handler.BuildMQTTConn();
  std::vector<std::thread> publishers;
  auto publish = [&](int i) {
    publishers.emplace_back([handler, i] { handler.SendMessageToMQTT(RawJSON{absl::StrCat("[", i, "]")}, "stream", nullptr); });
  };
  for (int i = 0; i < 5; ++i) publish(i);
  for (auto& t : publishers) t.join();
  publishers.clear();

  EXPECT_TRUE(handler.IsConnected());
  broker.Stop();
  // The loss shows at once; the publisher still takes publications.
  EXPECT_TRUE(Eventually([&] { return !handler.IsConnected(); }, absl::Seconds(5)));
  for (int i = 5; i < 10; ++i) publish(i);  // in the outage
  absl::SleepFor(absl::Seconds(2));  // an outage of some length, not an assertion
  EXPECT_FALSE(handler.IsConnected());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_TRUE(Eventually([&] { return handler.IsConnected(); }, absl::Seconds(60)));
  for (auto& t : publishers) t.join();
  publishers.clear();
  for (int i = 0; i < 10; ++i) {
    // The client's reconnect delays double while the broker is away.
    EXPECT_TRUE(sub.WaitFor(absl::StrCat("1 0 stream [", i, "]"), absl::Seconds(60)))
        << i << "\n" << capture->Text() << "\n" << broker.Log();
  }

  // QoS 0 in an outage: reported as published only once it was written.
  broker.Stop();
  config.QoS = 0;
  std::thread qos0([handler] { handler.SendMessageToMQTT(RawJSON{"[\"q0\"]"}, "stream0", nullptr); });
  ASSERT_TRUE(broker.Start()) << broker.Log();
  qos0.join();
  if (capture->Count("Published 0 data messages to topic 'stream0'") > 0) {
    // The broker has it (a subscriber still reconnecting may miss a QoS 0
    // message: brokers queue none for it).
    EXPECT_TRUE(broker.WaitForLog("'stream0', ... (6 bytes)", absl::Seconds(10))) << broker.Log();
  } else {
    EXPECT_EQ(capture->Lines().back(), "error: Timeout while publishing data to MQTT");
  }

  // The session came back without a new BuildMQTTConn, and publishes.
  config.QoS = 1;
  handler.SendMessageToMQTT(RawJSON{"[\"after\"]"}, "stream", nullptr);
  EXPECT_TRUE(sub.WaitFor("1 0 stream [\"after\"]", absl::Seconds(60)));
  EXPECT_EQ(capture->Count("Error publishing"), 0) << capture->Text();
}

// A QoS 1 message whose PUBACK never came when the session was lost is sent
// again once the session is back, not dropped.
TEST(BrokerRestartTest, UnacknowledgedQoS1IsSentAgainAfterTheLoss) {
  MosquittoOptions options;
  options.persistence = true;
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  config::MQTTConfig config;
  config.QoS = 1;
  config.BrokerURL = absl::StrCat("tcp://127.0.0.1:", broker.tcp_port());
  config::GlobalConfig = &config;
  auto capture = std::make_shared<Capture>();
  logger::Log.AddHook(capture);
  MqttHandler handler;
  handler.BuildMQTTConn();
  Subscriber sub(broker.tcp_port(), "sub-held", /*persistent=*/true);
  ASSERT_TRUE(broker.WaitForLog("sub-held 2 #", absl::Seconds(5)));
  // The subscription is on disk once the broker has saved after it. The
  // broker logs "Saving" before it writes the file, and stopped in between
  // it would come back without the subscriber's session (and drop the
  // message): the save is whole once the next one is logged.
  auto saves = [&] {
    const std::string log = broker.Log();
    int n = 0;
    for (size_t at = log.find("Saving in-memory"); at != std::string::npos; at = log.find("Saving in-memory", at + 1)) ++n;
    return n;
  };
  const int saved_before = saves();
  ASSERT_TRUE(Eventually([&] { return saves() > saved_before + 1; }, absl::Seconds(10)));

  ASSERT_TRUE(broker.Freeze());  // the broker takes the PUBLISH but never answers
  handler.SendMessageToMQTT(RawJSON{"[\"held\"]"}, "held", nullptr);
  EXPECT_EQ(capture->Lines().back(), "error: Timeout while publishing data to MQTT");
  broker.Kill();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The reset of the killed broker's connection loses the session at once;
  // should it go unnoticed, the unanswered keep-alive ping does so within
  // 70 s of the last packet, and the reconnection follows at once.
  EXPECT_TRUE(sub.WaitFor("1 0 held [\"held\"]", absl::Seconds(100)))
      << "connected: " << handler.IsConnected() << "\n" << capture->Text() << broker.Log();
  EXPECT_EQ(capture->Count("Error publishing"), 0) << capture->Text();
}

}  // namespace
}  // namespace gateway::broker
