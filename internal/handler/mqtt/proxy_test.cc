#include "internal/handler/mqtt/proxy.h"

#include <map>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Env FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Endpoint At(const std::string& address) {
  auto endpoint = ResolveEndpoint(address);
  EXPECT_TRUE(endpoint.ok() && endpoint->has_value()) << address;
  return **endpoint;
}

TEST(ChooseProxyTest, OnlyWebSocketsTakeTheirOwnVariable) {
  const std::map<std::string, std::string> both = {{"http_proxy", "http://plain:3128"},
                                                   {"https_proxy", "http://secure:3129"}};
  struct Case {
    std::string address;
    std::map<std::string, std::string> env;
    std::string proxy;  // empty: direct
  } cases[] = {
      {"ws://broker:9001", both, "plain:3128"},
      {"wss://broker:9443", both, "secure:3129"},
      {"tcp://broker:1883", both, ""},
      {"mqtts://broker:8883", both, ""},
      {"unix:///run/broker.sock", both, ""},
      // Upper-case names serve too.
      {"ws://broker:9001", {{"HTTP_PROXY", "plain:3128"}}, "plain:3128"},
      {"wss://broker:9443", {{"HTTPS_PROXY", "http://secure"}}, "secure:80"},
      // Each WebSocket scheme takes only its own variable.
      {"ws://broker:9001", {{"https_proxy", "http://secure:3129"}}, ""},
      {"wss://broker:9443", {{"http_proxy", "http://plain:3128"}}, ""},
      {"tcp://broker:1883", {{"https_proxy", "http://secure:3129"}}, ""},
      {"mqtts://broker:8883", {{"http_proxy", "http://plain:3128"}}, ""},
      // Credentials are kept for the CONNECT request; path and slash are dropped.
      {"ws://broker:9001", {{"http_proxy", "http://u:p%40ss@plain:3128/"}}, "u:p%40ss@plain:3128"},
      {"ws://[::1]:9001", {{"http_proxy", "http://[fd00::1]:3128"}}, "[fd00::1]:3128"},
      // An empty variable is no proxy.
      {"ws://broker:9001", {{"http_proxy", ""}, {"HTTP_PROXY", "plain:3128"}}, "plain:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    absl::StatusOr<ProxyChoice> choice = ChooseProxy(At(c.address), FakeEnv(c.env));
    ASSERT_TRUE(choice.ok()) << choice.status();
    EXPECT_EQ(choice->proxy, c.proxy);
  }
}

TEST(ChooseProxyTest, NoProxyExemptsWebSocketHosts) {
  for (const char* variable : {"no_proxy", "NO_PROXY"}) {
    auto choice = ChooseProxy(At("ws://Broker.Plant.Example:9001"),
                              FakeEnv({{"http_proxy", "http://plain:3128"},
                                       {variable, "other.example, plant.example"}}));
    ASSERT_TRUE(choice.ok());
    EXPECT_EQ(choice->proxy, "") << variable;
  }
}

TEST(ChooseProxyTest, UnusableProxyFailsWithoutItsCredentials) {
  for (const char* value : {"socks5://u:secret@proxy:1080", "https://u:secret@proxy:3128",
                            "http://u:secret@", "http://u:secret@proxy:port"}) {
    auto choice = ChooseProxy(At("ws://broker:9001"), FakeEnv({{"http_proxy", value}}));
    ASSERT_FALSE(choice.ok()) << value;
    EXPECT_THAT(std::string(choice.status().message()), HasSubstr("http_proxy"));
    EXPECT_THAT(std::string(choice.status().message()), Not(HasSubstr("secret")));
  }
}

// A password written without percent-encoding may hold '/', '?' or '#':
// the user information still runs to the last '@', as in broker_url, so no
// part of it is taken for the proxy's host and port (and shown in texts).
TEST(ChooseProxyTest, UnencodedDelimitersInThePasswordStayCredentials) {
  for (const char* value : {"http://gw:4711/x@proxy.plant:3128", "http://gw:4711?x@proxy.plant:3128",
                            "http://gw:4711#x@proxy.plant:3128/", "gw:4711/x@proxy.plant:3128"}) {
    SCOPED_TRACE(value);
    auto choice = ChooseProxy(At("ws://broker:9001"), FakeEnv({{"http_proxy", value}}));
    ASSERT_TRUE(choice.ok()) << choice.status();
    EXPECT_EQ(choice->proxy_address, "proxy.plant:3128");
    EXPECT_THAT(choice->proxy, ::testing::EndsWith("@proxy.plant:3128"));
    EXPECT_THAT(choice->proxy, HasSubstr("4711"));
  }
}

TEST(NoProxyMatchesTest, Entries) {
  struct Case {
    std::string no_proxy, host;
    int port;
    bool exempt;
  } cases[] = {
      {"*", "anything", 1, true},
      {"", "broker", 1, false},
      {"broker", "broker", 1, true},
      {"broker", "BROKER.", 1, true},
      {"broker", "mybroker", 1, false},
      {"example.com", "example.com", 1, true},
      {"example.com", "mqtt.example.com", 1, true},
      {".example.com", "mqtt.example.com", 1, true},
      {".example.com", "example.com", 1, true},
      {"*.example.com", "a.b.example.com", 1, true},
      {"example.com", "badexample.com", 1, false},
      {"example.com", "example.com.evil", 1, false},
      {" a.test , example.com ", "mqtt.example.com", 1, true},
      {"example.com:9001", "example.com", 9001, true},
      {"example.com:9001", "example.com", 9002, false},
      {"10.1.2.3", "10.1.2.3", 1, true},
      {"10.1.2.3", "10.1.2.4", 1, false},
      {"10.0.0.0/8", "10.200.1.1", 1, true},
      {"10.0.0.0/8", "11.0.0.1", 1, false},
      {"10.0.0.0/8", "ten.example", 1, false},
      {"::1", "[::1]", 1, true},
      {"[::1]:9001", "::1", 9001, true},
      {"fd00::/8", "fd12::1", 1, true},
      {"fd00::/8", "fe80::1", 1, false},
      {"127.0.0.1", "::1", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.exempt)
        << "no_proxy=\"" << c.no_proxy << "\" host=" << c.host << ":" << c.port;
  }
}

TEST(EndpointHostPortTest, HostWithoutBracketsAndPort) {
  struct Case {
    std::string address, host;
    int port;
  } cases[] = {
      {"tcp://h:1", "h", 1}, {"ws://h:9001", "h", 9001}, {"wss://[::1]:9443", "::1", 9443},
  };
  for (const Case& c : cases) {
    HostPort hp = EndpointHostPort(At(c.address));
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace gateway::broker
