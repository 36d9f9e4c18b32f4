// What a TLS client connection checks of the peer it dials, shared by the
// broker transports and the error reporter.
//
//   absl::Status ready = PrepareTlsClient(stream.native_handle(), host);
//
// `host` is a name or an IP literal without brackets: for a name the
// certificate must name it (no partial wildcards) and it is sent as SNI; for
// an IP literal the certificate must hold that address. Fails with "tls:
// cannot check the host \"<host>\"" when OpenSSL takes neither. Clears the
// thread's OpenSSL error queue.
#ifndef GATEWAY_INTERNAL_UTILS_TLS_PEER_H_
#define GATEWAY_INTERNAL_UTILS_TLS_PEER_H_

#include <string>

#include <openssl/ssl.h>

#include "absl/status/status.h"

namespace gateway::tls {

absl::Status PrepareTlsClient(SSL* ssl, const std::string& host);

}  // namespace gateway::tls

#endif  // GATEWAY_INTERNAL_UTILS_TLS_PEER_H_
