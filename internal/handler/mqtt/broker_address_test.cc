#include "internal/handler/mqtt/broker_address.h"

#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

config::MQTTConfig Legacy(std::string protocol, std::string host, std::string port) {
  config::MQTTConfig c;
  c.Broker.MQTT_PROTOCOL = std::move(protocol);
  c.Broker.MQTT_HOST = std::move(host);
  c.Broker.MQTT_PORT = std::move(port);
  c.Broker.MQTT_USER = "legacy-user";
  c.Broker.MQTT_PASSWORD = "legacy-pass";
  return c;
}

TEST(ChooseBrokerTest, UrlGivesSchemeHostPortAndDecodedUserinfoOnly) {
  struct Case {
    std::string url, address, user, password;
  } cases[] = {
      {"mqtts://us%40er:p%3Ass@Broker.Example:8883/some/path?x=1#frag",
       "mqtts://Broker.Example:8883", "us@er", "p:ss"},
      {"TCP://host:1883", "tcp://host:1883", "", ""},
      {"ws://u@host:9001/mqtt", "ws://host:9001", "u", ""},
      {"tcp://[::1]:1883", "tcp://[::1]:1883", "", ""},
      {"unix:///run/mosquitto.sock?x#y", "unix:///run/mosquitto.sock", "", ""},
      {"unix://broker.sock/ignored", "unix://broker.sock", "", ""},
      // Letters before the first colon read as a scheme: no host at all.
      {"localhost:1883", "localhost://", "", ""},
  };
  for (const Case& c : cases) {
    config::MQTTConfig config = Legacy("mqtts", "ignored", "1");
    config.BrokerURL = c.url;
    absl::StatusOr<BrokerChoice> choice = ChooseBroker(config);
    ASSERT_TRUE(choice.ok()) << c.url << ": " << choice.status();
    EXPECT_EQ(choice->address, c.address) << c.url;
    EXPECT_EQ(choice->username, c.user) << c.url;
    EXPECT_EQ(choice->password, c.password) << c.url;
    EXPECT_TRUE(choice->from_url);
  }
}

TEST(ChooseBrokerTest, UnparsableUrlFailsWithoutShowingTheCredential) {
  struct Case {
    std::string url, reason;
  } cases[] = {
      {"127.0.0.1:1883", "first path segment in URL cannot contain colon"},
      {":1883", "missing protocol scheme"},
      {"tcp://host:12a", "invalid port \":12a\" after host"},
      {"tcp://bad host:1883", "invalid character \" \" in host name"},
      {"tcp://user:s%zzecret@host:1883", "invalid URL escape in user information"},
      {"tcp://host\n:1883", "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    config::MQTTConfig config;
    config.BrokerURL = c.url;
    absl::StatusOr<BrokerChoice> choice = ChooseBroker(config);
    ASSERT_FALSE(choice.ok()) << c.url;
    EXPECT_THAT(std::string(choice.status().message()), HasSubstr(c.reason)) << c.url;
    EXPECT_THAT(std::string(choice.status().message()), Not(HasSubstr("ecret")));
  }
}

// Passwords written without percent-encoding, or looking like a port, must
// show up in no text made from the URL: neither in the logged address nor in
// a parse error. Each password below is "4711..." or "pa...ss".
TEST(ChooseBrokerTest, NoPartOfAPasswordInAnyText) {
  struct Case {
    std::string url;
    std::string address;  // empty: the URL is refused
    std::string password;
  } cases[] = {
      {"mqtt://gwuser:4711/x@host:1883", "mqtt://host:1883", "4711/x"},
      {"mqtt://gwuser:pa/ss@host:1883", "mqtt://host:1883", "pa/ss"},
      {"mqtt://gwuser:pa?ss@host:1883/path?q=1", "mqtt://host:1883", "pa?ss"},
      {"mqtt://gwuser:pa#ss@host:1883#frag", "mqtt://host:1883", "pa#ss"},
      {"mqtt://gwuser:4711@host:1883", "mqtt://host:1883", "4711"},
      {"mqtt://gwuser:pa@ss@host:1883", "mqtt://host:1883", "pa@ss"},
      {"ws://gwuser:pa/ss@[::1]:9001/mqtt", "ws://[::1]:9001", "pa/ss"},
      // Refused, with the user information masked in the error.
      {"mqtt://gwuser:pa ss@host:1883", "", ""},
      {"mqtt://gwuser:pa%zzss@host:1883", "", ""},
      {"mqtt://gwuser:pa%4ss@host:1883", "", ""},
      {"mqtt://gwuser:pa/ss@bad host:1883", "", ""},
      {"mqtt://gwuser:4711/x@host:12a", "", ""},
      {"mqtt://gwuser:4711/x@host:1883\n", "", ""},
      // User information typed ahead of the scheme, with an '@' after it.
      {"gw_user:4711@x://y@host:1883", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    config::MQTTConfig config;
    config.BrokerURL = c.url;
    absl::StatusOr<BrokerChoice> choice = ChooseBroker(config);
    std::string text;
    if (c.address.empty()) {
      ASSERT_FALSE(choice.ok()) << choice->address;
      text = std::string(choice.status().message());
      EXPECT_THAT(text, HasSubstr("xxxxx@"));
    } else {
      ASSERT_TRUE(choice.ok()) << choice.status();
      EXPECT_EQ(choice->address, c.address);
      EXPECT_EQ(choice->username, "gwuser");
      EXPECT_EQ(choice->password, c.password);
      text = choice->address;
    }
    for (const char* part : {"gwuser", "4711", ":pa", "ss@"}) {
      EXPECT_THAT(text, Not(HasSubstr(part))) << text;
    }
  }
}

TEST(ChooseBrokerTest, LegacySettingsWhenNoUrl) {
  absl::StatusOr<BrokerChoice> choice = ChooseBroker(Legacy("mqtts", "broker.local", "8883"));
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(choice->address, "mqtts://broker.local:8883");
  EXPECT_EQ(choice->username, "legacy-user");
  EXPECT_EQ(choice->password, "legacy-pass");
  EXPECT_FALSE(choice->from_url);
}

TEST(ResolveEndpointTest, SchemesInAnyCaseMapToTransports) {
  struct Case {
    std::string address;
    Transport transport;
    std::string host;
    int port;
  } cases[] = {
      {"tcp://h:1", Transport::kTcp, "h", 1},
      {"MQTT://h:1", Transport::kTcp, "h", 1},
      {"h:1", Transport::kTcp, "h", 1},
      {":1883", Transport::kTcp, "127.0.0.1", 1883},
      {"ssl://h:1", Transport::kTls, "h", 1},
      {"tls://h:1", Transport::kTls, "h", 1},
      {"tcps://h:1", Transport::kTls, "h", 1},
      {"MQTTS://h:1", Transport::kTls, "h", 1},
      {"mqtt+ssl://[::1]:8883", Transport::kTls, "::1", 8883},
      {"ws://h:1", Transport::kWebSocket, "h", 1},
      {"Wss://h:65535", Transport::kWebSocketTls, "h", 65535},
  };
  for (const Case& c : cases) {
    auto endpoint = ResolveEndpoint(c.address);
    ASSERT_TRUE(endpoint.ok() && endpoint->has_value()) << c.address;
    EXPECT_EQ((*endpoint)->transport, c.transport) << c.address;
    EXPECT_EQ((*endpoint)->host, c.host) << c.address;
    EXPECT_EQ((*endpoint)->port, c.port) << c.address;
  }
}

TEST(ResolveEndpointTest, PortsOutsideTheRangeOrMissingAreErrors) {
  const struct {
    std::string address, error;
  } cases[] = {
      {"tcp://127.0.0.1:99999", "dial tcp: address 127.0.0.1:99999: invalid port"},
      {"tcp://127.0.0.1:65536", "dial tcp: address 127.0.0.1:65536: invalid port"},
      {"tcp://127.0.0.1:0", "dial tcp: address 127.0.0.1:0: invalid port"},
      {"ws://[::1]:123456", "dial tcp: address [::1]:123456: invalid port"},
      {"tcp://127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"ws://127.0.0.1/mqtt", "dial tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto endpoint = ResolveEndpoint(c.address);
    ASSERT_FALSE(endpoint.ok()) << c.address;
    EXPECT_EQ(endpoint.status().message(), c.error);
  }
}

TEST(ChooseBrokerTest, WebSocketUrlsKeepTheirPathAndQuery) {
  const struct {
    std::string url, path;
  } cases[] = {
      {"ws://h:80", "/"},
      {"ws://h:80/", "/"},
      {"ws://gw:pw@h:80/mqtt", "/mqtt"},
      {"wss://h:443/ws?tenant=a%20b#frag", "/ws?tenant=a%20b"},
      {"tcp://h:1883/ignored", ""},
  };
  for (const auto& c : cases) {
    config::MQTTConfig config;
    config.BrokerURL = c.url;
    auto choice = ChooseBroker(config);
    ASSERT_TRUE(choice.ok()) << c.url;
    EXPECT_EQ(choice->ws_path, c.path) << c.url;
    auto endpoint = ResolveEndpoint(choice->address, choice->ws_path);
    ASSERT_TRUE(endpoint.ok() && endpoint->has_value()) << c.url;
    if (!c.path.empty()) {
      EXPECT_EQ((*endpoint)->path, c.path) << c.url;
    }
  }
}

TEST(ResolveEndpointTest, UnixSocketPathFromHostOrPath) {
  auto from_path = ResolveEndpoint("unix:///run/broker.sock");
  ASSERT_TRUE(from_path.ok() && from_path->has_value());
  EXPECT_EQ((*from_path)->transport, Transport::kUnix);
  EXPECT_EQ((*from_path)->unix_path, "/run/broker.sock");
  auto from_host = ResolveEndpoint("unix://broker.sock");
  ASSERT_TRUE(from_host.ok() && from_host->has_value());
  EXPECT_EQ((*from_host)->unix_path, "broker.sock");
}

TEST(ResolveEndpointTest, UnknownSchemeAndUnparsableAddress) {
  for (std::string address : {"localhost://", "http://h:1", "quic://h:1"}) {
    auto endpoint = ResolveEndpoint(address);
    ASSERT_FALSE(endpoint.ok()) << address;
    EXPECT_EQ(endpoint.status().message(), "unknown protocol");
  }
  // A blank in the legacy host: the client is left without brokers.
  auto endpoint = ResolveEndpoint("mqtts://bad host:8883");
  ASSERT_TRUE(endpoint.ok());
  EXPECT_FALSE(endpoint->has_value());
}

TEST(ClientIdTest, FormAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewClientID();
    EXPECT_THAT(id, MatchesRegex("tarvo-gateway-mqtt-[a-z0-9]{8}"));
    EXPECT_EQ(id.size(), 27u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace gateway::broker
