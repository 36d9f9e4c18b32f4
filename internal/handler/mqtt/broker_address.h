// Choosing the broker: address, credentials and the transport behind it.
//
//   auto broker = ChooseBroker(*config::GlobalConfig);   // fails only for a
//                                                         // broken broker_url
//   auto endpoint = ResolveEndpoint(broker->address, broker->ws_path);
//
// ChooseBroker reads broker_url as an RFC 3986 URL. The address (what the
// log lines show) keeps the lower-case scheme and the host with its port;
// user-info, path, query and fragment are left out of it. A "unix" URL
// without a host keeps its path, which names the socket, and a "ws"/"wss"
// URL keeps its path and query for the upgrade request (ws_path), so that
// brokers that serve MQTT at a path ("/mqtt", "/ws") can be reached.
// Credentials come only from the URL's user-info,
// percent-decoded. Without broker_url the five legacy Broker settings are
// joined into "<protocol>://<host>:<port>" with MQTT_USER/MQTT_PASSWORD.
//
// ResolveEndpoint is what the client does with that address before it
// dials: an address that starts with ":" gets "127.0.0.1" in front, one
// without "://" gets "tcp://"; the result is parsed as a URL again. An
// unparsable address leaves no broker at all (nullopt); a scheme the client
// does not know fails with "unknown protocol".
//
// Pure functions; thread-safe.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_BROKER_ADDRESS_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_BROKER_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "config/config.h"

namespace gateway::broker {

// The parts of a URL this package needs. Host keeps its port.
struct URL {
  std::string scheme;  // lower case; empty when the text has none
  bool has_userinfo = false;
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
  std::string host;      // "host:port", "[::1]:1883", or empty
  std::string path;      // percent-decoded; "opaque" text after "scheme:"
  std::string raw_path;  // the path as written (not for opaque URLs)
  std::string query;     // as written, without the '?'
};

// Parses `text` as a URL reference (RFC 3986 syntax). Errors name the text
// and the reason, e.g. `parse "127.0.0.1:1883": first path segment in URL
// cannot contain colon`. A text whose part before the first ':' is a valid
// scheme (letters first) is read as scheme and rest.
//
// User information runs from "//" to the last '@' of the text, so that a
// password holding an unencoded '/', '?' or '#' ("tcp://gw:pa/ss@host:1883")
// is still read as a password. No error text shows any of it: the URL in an
// error has it masked ("tcp://xxxxx@host:1883") and no reason quotes it.
absl::StatusOr<URL> ParseURL(std::string_view text);

struct BrokerChoice {
  std::string address;  // what the log lines show; never a credential
  std::string username;
  std::string password;
  bool from_url = false;  // broker_url (true) or the legacy settings
  // For a ws/wss broker_url: the upgrade request's path and query.
  std::string ws_path;
};

// Fails only when broker_url is set and cannot be parsed; the status then
// carries the parser's error text.
absl::StatusOr<BrokerChoice> ChooseBroker(const config::MQTTConfig& config);

enum class Transport { kTcp, kTls, kWebSocket, kWebSocketTls, kUnix };

struct Endpoint {
  Transport transport = Transport::kTcp;
  // The host to dial, without brackets ("broker.plant", "127.0.0.1",
  // "::1"); empty for kUnix.
  std::string host;
  // 1..65535.
  int port = 0;
  // kWebSocket, kWebSocketTls: the path and query of the upgrade request
  // ("/mqtt", "/ws?tenant=a"); "/" when the URL gives none.
  std::string path = "/";
  // kUnix: the socket's path.
  std::string unix_path;

  // "host:port" as dial errors show it: "127.0.0.1:1883", "[::1]:1883".
  std::string HostPort() const;
};

// nullopt: the client has no broker ("no servers defined to connect to").
// Errors: "unknown protocol" (the scheme names no transport); "dial tcp:
// address 127.0.0.1:99999: invalid port" (not 1..65535, or no number) and
// "dial tcp: address h: missing port in address". `ws_path` is the upgrade
// request's path and query for the WebSocket forms ("" for "/").
absl::StatusOr<std::optional<Endpoint>> ResolveEndpoint(std::string_view address, std::string_view ws_path = "");

// The path and query of a URL as a WebSocket upgrade request asks for
// them: "/mqtt", "/ws?x=1", "/" when the URL has no path.
std::string WebSocketPath(const URL& url);

// "tarvo-gateway-mqtt-" and 8 characters drawn uniformly from [a-z0-9] out
// of a generator seeded from the operating system's entropy source.
std::string NewClientID();

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_BROKER_ADDRESS_H_
