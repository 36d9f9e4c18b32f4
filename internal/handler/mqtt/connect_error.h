// Why a broker connection failed, in words an operator can act on.
//
//   std::string cause = DiagnoseConnectFailure(endpoint, route);
//   // "dial tcp broker:1883: connect: connection refused"
//   // "tls: certificate verify failed: hostname mismatch"
//   // "websocket handshake refused: HTTP 404 Not Found"
//
// The client library reports every transport failure as "TCP/TLS connect
// failure" and keeps the cause to itself. After a failed first connect the
// same road is therefore tried once more, step by step and with the same
// settings (proxy, trusted roots, host name check), and the first step that
// fails names the cause:
//   the proxy   "proxy 10.0.0.1:3128: dial tcp ...", "proxy 10.0.0.1:3128
//               refused CONNECT: HTTP 407 Proxy Authentication Required"
//   the dial    "dial tcp host:port: lookup host: no such host",
//               "...: connect: connection refused", "...: i/o timeout"
//   TLS         "tls: certificate verify failed: unable to get local issuer
//               certificate", "tls: <OpenSSL's reason>"
//   WebSocket   "websocket handshake refused: HTTP <status> <reason>"
// An empty result: every step worked this time; the caller keeps the
// client's own text. Unix sockets are left to their tunnel, which knows.
//
// Blocking (each step bounded by `timeout`); thread-safe.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_CONNECT_ERROR_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_CONNECT_ERROR_H_

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/handler/mqtt/broker_address.h"
#include "internal/handler/mqtt/proxy.h"

namespace gateway::broker {

std::string DiagnoseConnectFailure(const Endpoint& endpoint, const Route& route,
                                   absl::Duration timeout = absl::Seconds(5));

// The reason text of OpenSSL error lines, without the thread id, codes,
// function and source position OpenSSL prints around it:
// "C0F6992D5D7F0000:error:0A000086:SSL routines:tls_post_process_server_"
// "certificate:certificate verify failed:../ssl/statem/statem_clnt.c:1889:"
// gives "certificate verify failed". Several lines give their reasons
// joined by "; "; text that is not an OpenSSL error line is kept as it is.
std::string OpenSslReason(std::string_view text);

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_CONNECT_ERROR_H_
