// The OpenSSL client context behind the TLS broker transports, and the
// words for a failed handshake.
//
//   absl::StatusOr<std::shared_ptr<TlsContext>> tls = MakeTlsContext(files);  // transport.h
//   boost::asio::ssl::stream<tcp::socket> s(std::move(socket), (*tls)->context());
//   absl::Status ready = PrepareTlsClient(s.native_handle(), host);
//   ... async_handshake fails with ec: TlsErrorText(ec, s.native_handle())
//
// The context trusts either the host's roots (OpenSSL's default paths,
// SSL_CERT_FILE / SSL_CERT_DIR) or those of mqtt_ca_file, offers TLS 1.2
// and later, verifies the peer and, with mqtt_cert_file / mqtt_key_file,
// presents that client certificate. TlsErrorText names the cause without
// OpenSSL's error stack: "certificate verify failed: hostname mismatch",
// "tlsv13 alert certificate required".
//
// A TlsContext is not changed after MakeTlsContext; connections on the loop
// thread share it.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_TLS_CONTEXT_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_TLS_CONTEXT_H_

#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "absl/status/status.h"
#include "internal/handler/mqtt/transport.h"
#include "internal/utils/tls/peer.h"

namespace gateway::broker {

class TlsContext {
 public:
  explicit TlsContext(boost::asio::ssl::context context) : context_(std::move(context)) {}
  boost::asio::ssl::context& context() { return context_; }

 private:
  boost::asio::ssl::context context_;
};

// Sets what the connection checks of `host` (a name or an IP literal,
// without brackets): the name (and SNI) for a name, the address for an IP
// literal.
using tls::PrepareTlsClient;

// "tls: certificate verify failed: <reason>" when the peer's certificate
// failed the check, "tls: <OpenSSL's reason>" for other TLS errors (a
// peer's alert among them), "" when `ec` is no TLS error. Clears the
// thread's OpenSSL error queue.
std::string TlsErrorText(const boost::system::error_code& ec, SSL* ssl);

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_TLS_CONTEXT_H_
