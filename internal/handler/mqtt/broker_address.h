// Choosing the broker: address, credentials and the transport behind it.
//
//   auto broker = ChooseBroker(*config::GlobalConfig);   // fails only for a
//                                                         // broken broker_url
//   auto endpoint = ResolveEndpoint(broker->address);
//
// ChooseBroker reads broker_url as an RFC 3986 URL. The address keeps the
// lower-case scheme and the host with its port; user-info, path, query and
// fragment are dropped, except that a "unix" URL without a host keeps its
// path, which names the socket. Credentials come only from the URL's user-info,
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
};

// Fails only when broker_url is set and cannot be parsed; the status then
// carries the parser's error text.
absl::StatusOr<BrokerChoice> ChooseBroker(const config::MQTTConfig& config);

enum class Transport { kTcp, kTls, kWebSocket, kWebSocketTls, kUnix };

struct Endpoint {
  Transport transport;
  // The URI given to the Paho client ("tcp://h:p", "ssl://h:p",
  // "ws://h:p/", "wss://h:p/"). Empty for kUnix.
  std::string paho_uri;
  // Socket path for kUnix.
  std::string unix_path;
};

// nullopt: the client has no broker ("no servers defined to connect to").
// Error "unknown protocol": the scheme names no transport.
absl::StatusOr<std::optional<Endpoint>> ResolveEndpoint(std::string_view address);

// "tarvo-gateway-mqtt-" and 8 characters drawn uniformly from [a-z0-9] out
// of a generator seeded from the operating system's entropy source.
std::string NewClientID();

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_BROKER_ADDRESS_H_
