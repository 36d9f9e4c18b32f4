// The address of the error-reporting service, given as a DSN:
//
//   <scheme>://<public key>[:<secret>]@<host>[:<port>]/<path><project id>
//
// The key and the secret may be percent-encoded; they are kept decoded.
//
//   absl::StatusOr<Dsn> dsn = ParseDsn("https://abc@reports.example:8443/x/42");
//   dsn->EnvelopeUrl();   // "https://reports.example:8443/x/api/42/envelope/"
//
// Error texts never repeat the DSN or any part of it, so they are safe to
// log. Pure functions; safe from any thread.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_DSN_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_DSN_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace gateway::logger {

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string secret_key;  // empty when the DSN names none
  std::string host;        // IPv6 addresses keep their brackets
  std::string port;        // empty when the DSN names none
  std::string path;        // starts and ends with '/'
  std::string project_id;

  // <scheme>://<host>[:<port>]<path>api/<project id>/envelope/
  std::string EnvelopeUrl() const;
  // Value of the X-Sentry-Auth header for a client "<name>/<version>",
  // with sentry_secret when the DSN has a secret.
  std::string AuthHeader(std::string_view client) const;
};

absl::StatusOr<Dsn> ParseDsn(std::string_view text);

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_DSN_H_
