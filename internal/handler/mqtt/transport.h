// One byte stream to the broker, in each of the forms a broker address
// names: TCP, TLS over TCP, WebSocket, WebSocket over TLS, Unix socket,
// and for WebSocket the HTTP CONNECT step through a proxy.
//
//   absl::StatusOr<std::shared_ptr<TlsContext>> tls = MakeTlsContext(files);   // off the loop: reads files
//   TransportOptions options{.endpoint = endpoint, .tls = *tls, .proxy = choice};
//   std::shared_ptr<Opening> opening = OpenTransport(io, options,
//       [](absl::StatusOr<std::unique_ptr<Stream>> t) { ... });
//   ... attempt deadline passes: opening->TimedOut();  // done gets the step's timeout error
//
// OpenTransport does, as the endpoint asks: the name lookup (never on the
// loop thread), the dial (each address in turn), the proxy's CONNECT, the
// TLS handshake (the broker's certificate checked against the trusted
// roots and the host name or IP literal of the address; SNI for names) and
// the WebSocket opening handshake (sub-protocol "mqtt", the endpoint's
// path, no other headers, no compression). Its error texts name the step
// and the cause, as an operator reads them:
//   "dial tcp 127.0.0.1:1883: connect: connection refused"
//   "dial tcp broker.plant:1883: lookup broker.plant: no such host"
//   "dial tcp 10.0.0.9:1883: i/o timeout"
//   "dial unix /run/mosquitto.sock: connect: no such file or directory"
//   "tls: certificate verify failed: hostname mismatch"
//   "tls: certificate verify failed: IP address mismatch"
//   "tls: sslv3 alert handshake failure"        (the broker's alert)
//   "websocket handshake refused: HTTP 404 Not Found"
//   "websocket handshake: the broker did not agree to sub-protocol mqtt"
//   "proxy 10.0.0.1:3128 refused CONNECT: HTTP 403 Forbidden"
//   "proxy 10.0.0.1:3128: dial tcp 10.0.0.1:3128: connect: connection refused"
//
// Threads: OpenTransport, Opening and Stream methods are called on the
// loop thread of `io`, and every callback runs there. After Close (or
// the destruction of the Stream, or TimedOut/Cancel of an Opening, or the
// destruction of the last reference to it) no callback of that object is
// called any more. No callback runs inside OpenTransport, Write, Read or
// Close; the one exception is TimedOut, which calls `done` before it
// returns.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/handler/mqtt/broker_address.h"

namespace gateway::broker {

// Files an operator gives for TLS; empty: not given.
struct TlsFiles {
  std::string ca_file = {};    // PEM roots used instead of the host's
  std::string cert_file = {};  // PEM client certificate chain
  std::string key_file = {};   // PEM private key of cert_file, unencrypted
};

// An OpenSSL client context made once per session (opaque here; defined
// in tls_context.h).
class TlsContext;

// Reads the files: without any, the host's trusted roots (OpenSSL's
// default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR). Errors name
// the key and the reason, never key material:
//   "tls: mqtt_key_file /etc/tarvo-gateway/gw.key: readable by others"
//   "tls: mqtt_ca_file /x.pem: open: no such file or directory"
//   "tls: mqtt_cert_file /x.pem: no PEM certificate in it"
//   "tls: mqtt_key_file /k.pem: does not match mqtt_cert_file /c.pem"
// Blocking (reads files); call it off the loop thread.
absl::StatusOr<std::shared_ptr<TlsContext>> MakeTlsContext(const TlsFiles& files);

struct TransportOptions {
  Endpoint endpoint = {};
  // For kTls and kWebSocketTls; made by MakeTlsContext.
  std::shared_ptr<TlsContext> tls = {};
  // For kWebSocket and kWebSocketTls: "[user:password@]host:port" of the
  // HTTP proxy to CONNECT through; empty: direct. Chosen by ChooseProxy.
  std::string proxy = {};
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Writes all of `buffers` (one binary WebSocket message for the
  // WebSocket forms). One write at a time: the next only after `done`. The
  // buffers stay valid until `done` is called (or the transport is
  // closed). Errors: "write: broken pipe", ...; over TLS a broker that
  // hung up after an alert gives the alert's text.
  virtual void Write(std::vector<boost::asio::const_buffer> buffers, std::function<void(absl::Status)> done) = 0;
  // Reads at least one byte, at most buffer.size() (not 0), into `buffer`.
  // One read at a time, beside one write. A broker that closes the
  // connection gives an error ("EOF"); other failures name their cause
  // ("read: connection reset by peer", "tls: tlsv13 alert certificate
  // required"). Over WebSocket the broker's messages are read as one
  // stream of bytes.
  virtual void Read(boost::asio::mutable_buffer buffer, std::function<void(absl::Status, size_t)> done) = 0;
  // Drops the connection at once, without any closing handshake.
  virtual void Close() = 0;
};

class Opening {
 public:
  virtual ~Opening() = default;
  // The attempt's deadline has passed: ends the step under way; `done` is
  // called, before TimedOut returns, with that step's timeout error
  // (status kDeadlineExceeded): "dial tcp h:p: i/o timeout",
  // "dial unix /path: i/o timeout", "proxy h:p: dial tcp h:p: i/o timeout",
  // "proxy h:p: CONNECT: i/o timeout", "tls: handshake: i/o timeout",
  // "websocket handshake: i/o timeout". Nothing once `done` was called.
  virtual void TimedOut() = 0;
  // Ends the opening; `done` is not called. Dropping the last reference to
  // the Opening does the same.
  virtual void Cancel() = 0;
};

using OpenDone = std::function<void(absl::StatusOr<std::unique_ptr<Stream>>)>;

std::shared_ptr<Opening> OpenTransport(boost::asio::io_context& io, const TransportOptions& options, OpenDone done);

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_H_
