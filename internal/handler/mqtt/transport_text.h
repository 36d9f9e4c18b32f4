// The words the broker transports use in their error texts, and the small
// parsing the proxy step needs. Operators already read these texts in the
// log ("Error connecting to MQTT broker: network Error : <cause>"), so they
// keep the form of the dialer the daemon was first written against:
//
//   DialError("127.0.0.1:1883", connection_refused)
//       -> "dial tcp 127.0.0.1:1883: connect: connection refused"
//   LookupError("broker.plant:1883", "broker.plant", host_not_found)
//       -> "dial tcp broker.plant:1883: lookup broker.plant: no such host"
//   HttpStatusText(404, "Not Found")  -> "HTTP 404 Not Found"
//
// Pure functions; thread-safe.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_TEXT_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_TEXT_H_

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "absl/status/statusor.h"

namespace gateway::broker {

// "host:port"; an IPv6 literal in brackets: "[::1]:1883".
std::string JoinHostPort(std::string_view host, int port);

// strerror's text with a lower-case first letter ("connection refused"),
// the form Go's net package prints; "EOF" for an orderly end of stream.
std::string SystemErrorText(const boost::system::error_code& ec);

// "dial tcp <host_port>: connect: <cause>".
std::string DialError(std::string_view host_port, const boost::system::error_code& ec);
// "dial tcp <host_port>: lookup <host>: no such host" (or the resolver's
// cause).
std::string LookupError(std::string_view host_port, std::string_view host,
                        const boost::system::error_code& ec);

// "HTTP <code> <reason>"; the standard reason when the peer gave none.
std::string HttpStatusText(unsigned code, std::string_view reason);

// An HTTP proxy as ChooseProxy gives it: "[user:password@]host:port", the
// user-info percent-encoded as in a URL, an IPv6 host in brackets.
struct ProxyAddress {
  std::string host;  // without brackets
  int port = 0;
  // Base64 of "user:password" (percent-decoded) for a Proxy-Authorization
  // header; empty without user-info.
  std::string basic_credentials;
  // "host:port" for texts; never the credentials.
  std::string HostPort() const { return JoinHostPort(host, port); }
};
// Errors never quote the user-info.
absl::StatusOr<ProxyAddress> ParseProxyAddress(std::string_view proxy);

// The CONNECT request head for `target` ("host:port").
std::string ConnectRequest(std::string_view target, const ProxyAddress& proxy);

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_TEXT_H_
