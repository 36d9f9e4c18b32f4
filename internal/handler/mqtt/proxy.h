// Which HTTP proxy a broker connection goes through.
//
//   absl::StatusOr<ProxyChoice> proxy = ChooseProxy(endpoint, EnvFromProcess());
//   if (!proxy->proxy.empty()) ... connect through proxy->proxy ...
//
// Only WebSocket connections take a proxy: "ws" from http_proxy (or
// HTTP_PROXY), "wss" from https_proxy (or HTTPS_PROXY), unless no_proxy (or
// NO_PROXY) names the broker's host. Every other transport (TCP, TLS, the
// Unix socket) connects directly, whatever the environment holds.
//
// no_proxy is a comma-separated list; each entry is
//   *                    every host
//   name, .name, *.name  the host "name" and every host under it
//   an IP address        that address; "10.0.0.0/8", "fd00::/8" a network
// each optionally followed by ":port", which then must match as well.
// Names compare without regard to letter case.
//
// Pure functions of their inputs; thread-safe.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_PROXY_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_PROXY_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "internal/handler/mqtt/broker_address.h"

namespace gateway::broker {

// An environment lookup: the value of a variable, or nullopt when unset.
using Env = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
Env EnvFromProcess();

struct ProxyChoice {
  // "[user:password@]host:port" of the proxy to use, as the client takes
  // it; empty: connect directly.
  std::string proxy;
  // "host:port" of the proxy, for texts (never its credentials).
  std::string proxy_address;
};

// Fails for a proxy variable that names no usable HTTP proxy (another
// scheme, no host); the error names the variable, never its credentials.
absl::StatusOr<ProxyChoice> ChooseProxy(const Endpoint& endpoint, const Env& env);

// Whether the no_proxy list `no_proxy` exempts `host` (a name or an IP
// address, IPv6 with or without brackets) at `port`.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

// Host and port of an endpoint's "scheme://host[:port]/..." URI, the port
// defaulted per transport (1883, 8883, 80, 443). The host keeps no brackets.
struct HostPort {
  std::string host;
  int port = 0;
};
HostPort EndpointHostPort(const Endpoint& endpoint);

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_PROXY_H_
