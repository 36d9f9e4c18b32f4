/*
 * Checks the texts and the proxy parsing against literal expected strings. The proxy cases run
 * through ParseProxyAddress and compare the decoded credentials, and the last test feeds parsed
 * addresses into ConnectRequest to check the exact bytes sent.
 */
#include "internal/handler/mqtt/transport_text.h"

#include <boost/asio/error.hpp>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(TransportText, DialAndLookupTextsKeepTheDialerForm) {
  namespace error = boost::asio::error;
  EXPECT_EQ(DialError("127.0.0.1:1883", error::connection_refused),
            "dial tcp 127.0.0.1:1883: connect: connection refused");
  // JoinHostPort adds the brackets here; DialError copies its argument unchanged.
  EXPECT_EQ(DialError(JoinHostPort("::1", 1883), error::network_unreachable),
            "dial tcp [::1]:1883: connect: network is unreachable");
  EXPECT_EQ(LookupError("broker.plant:1883", "broker.plant", error::host_not_found),
            "dial tcp broker.plant:1883: lookup broker.plant: no such host");
  EXPECT_EQ(LookupError("broker.plant:1883", "broker.plant", error::host_not_found_try_again),
            "dial tcp broker.plant:1883: lookup broker.plant: temporary failure in name resolution");
  EXPECT_EQ(SystemErrorText(error::eof), "EOF");
}

TEST(TransportText, HttpStatusGivesTheReasonOrTheStandardOne) {
  EXPECT_EQ(HttpStatusText(404, "Not Found"), "HTTP 404 Not Found");
  EXPECT_EQ(HttpStatusText(403, ""), "HTTP 403 Forbidden");
  // 799 has no standard reason, so the text must end after the code, without a trailing space.
  EXPECT_EQ(HttpStatusText(799, ""), "HTTP 799");
  EXPECT_EQ(HttpStatusText(400, "Bad\x1b[2J"), "HTTP 400 Bad\\x1b[2J");  // no terminal codes in logs
}

TEST(TransportText, ProxyAddress) {
  // The last three rows cover a percent-encoded '@', a user without a password, whose colon is
  // still added, and a raw '@' inside the password.
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* credentials;  // decoded "user:password"
  } cases[] = {
      {"10.0.0.1:3128", "10.0.0.1", 3128, ""},
      {"[::1]:8080", "::1", 8080, ""},
      {"proxy.plant:80", "proxy.plant", 80, ""},
      {"gw:s%40cret@10.0.0.1:3128", "10.0.0.1", 3128, "gw:s@cret"},
      {"gw@10.0.0.1:3128", "10.0.0.1", 3128, "gw:"},
      {"a:b@c@[::1]:1", "::1", 1, "a:b@c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<ProxyAddress> proxy = ParseProxyAddress(c.text);
    ASSERT_TRUE(proxy.ok()) << proxy.status();
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    std::string decoded;
    // Rows without user-info have empty credentials, which decode to an empty string, so one
    // comparison serves all rows.
    ASSERT_TRUE(absl::Base64Unescape(proxy->basic_credentials, &decoded));
    EXPECT_EQ(decoded, c.credentials);
  }
  // In order: no port, a port below 1, an empty host and a port above 65535. The two with a
  // password fail at different checks, the port and the host, so both error paths are tested for
  // leaks.
  for (const char* bad : {"10.0.0.1", "gw:secret@10.0.0.1:0", "gw:secret@:3128", "h:99999"}) {
    absl::StatusOr<ProxyAddress> proxy = ParseProxyAddress(bad);
    EXPECT_FALSE(proxy.ok()) << bad;
    EXPECT_THAT(std::string(proxy.status().message()), Not(HasSubstr("secret")));
  }
}

TEST(TransportText, ConnectRequestCarriesHostAndCredentialsOnlyInTheHeader) {
  absl::StatusOr<ProxyAddress> plain = ParseProxyAddress("10.0.0.1:3128");
  ASSERT_TRUE(plain.ok());
  // The target appears twice, brackets included, and without credentials the blank line follows
  // Host directly.
  EXPECT_EQ(ConnectRequest("[::1]:8883", *plain), "CONNECT [::1]:8883 HTTP/1.1\r\nHost: [::1]:8883\r\n\r\n");
  absl::StatusOr<ProxyAddress> with_user = ParseProxyAddress("gw:pw@10.0.0.1:3128");
  ASSERT_TRUE(with_user.ok());
  EXPECT_EQ(with_user->HostPort(), "10.0.0.1:3128");
  // "Z3c6cHc=" is the Base64 of "gw:pw".
  EXPECT_EQ(ConnectRequest("broker:443", *with_user),
            "CONNECT broker:443 HTTP/1.1\r\nHost: broker:443\r\nProxy-Authorization: Basic Z3c6cHc=\r\n\r\n");
}

}  // namespace
}  // namespace gateway::broker
