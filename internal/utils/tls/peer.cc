/*
 * Tells an SSL object which host its peer's certificate must match, by separate routes for an IP
 * literal and for a DNS name.
 */
#include "internal/utils/tls/peer.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "absl/strings/str_cat.h"

namespace gateway::tls {

absl::Status PrepareTlsClient(SSL* ssl, const std::string& host) {
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(host, not_ip);
  bool ok;
  if (!not_ip) {
    // An address is not sent as SNI, since that extension carries only DNS names.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  // The queue belongs to the thread: an error left in it could be taken for the failure of a later
  // SSL call.
  ERR_clear_error();
  if (!ok) return absl::InvalidArgumentError(absl::StrCat("tls: cannot check the host \"", host, "\""));
  return absl::OkStatus();
}

}  // namespace gateway::tls
