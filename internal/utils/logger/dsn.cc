/*
 * Splits a DSN into its parts and rebuilds from them the URL and header value that a report
 * request needs. ParseDsn cuts the text from left to right: scheme, authority, path, then login,
 * host and port within the authority. The file-local helpers check or decode single pieces, and
 * the first failure ends the parse with a fixed phrase that quotes none of the input. The two Dsn
 * methods only concatenate fields and check nothing, so they rely on the form ParseDsn leaves.
 */
#include "internal/utils/logger/dsn.h"

#include <arpa/inet.h>

#include <cstdint>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"

namespace gateway::logger {
namespace {

absl::Status ParseError(std::string_view what) {
  return absl::InvalidArgumentError("DsnParseError: " + std::string(what));
}

// Abseil here has a string_view of its own.
absl::string_view Abs(std::string_view text) { return absl::string_view(text.data(), text.size()); }

bool IsSchemeChar(char c) { return absl::ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; }

// A host name (or IPv4 address) as URLs carry it: no blanks, controls or
// URL delimiters.
bool IsHostName(std::string_view host) {
  constexpr std::string_view kBad = "/:#?!@{}[]\\$'\"^`*<>=;,+&()%|";
  // Unsigned, so that bytes from 0x80 on pass the control check instead of comparing as negative
  // where char is signed.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || kBad.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return !host.empty();
}

// The inside of "[...]": an IPv6 address, optionally with a zone ("%25eth0").
bool IsIpv6Literal(std::string_view inside) {
  // inet_pton knows no zones, so the text from '%' on is cut off and goes unchecked.
  const std::string address(inside.substr(0, inside.find('%')));
  in6_addr parsed;
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Percent-decodes user information. An escape that is not "%" and two hex
// digits, or a decoded control character (which could end the auth header
// early), makes the DSN invalid.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      int value = 0;
      // Both digits must exist: "%41" passes with i = 0 and size 3, "%4" fails.
      if (i + 2 >= in.size()) return false;
      for (size_t k = i + 1; k <= i + 2; ++k) {
        const char h = in[k];
        int d;
        if (h >= '0' && h <= '9') {
          d = h - '0';
        } else if (h >= 'a' && h <= 'f') {
          d = h - 'a' + 10;
        } else if (h >= 'A' && h <= 'F') {
          d = h - 'A' + 10;
        } else {
          return false;
        }
        // "%2F" gives 2, then 2 * 16 + 15 = 47, which is '/'.
        value = value * 16 + d;
      }
      c = static_cast<char>(value);
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    out->push_back(c);
  }
  return true;
}

}  // namespace

// The path brings its own slashes: "/" and project 7 give "/api/7/envelope/".
std::string Dsn::EnvelopeUrl() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + path + "api/" + project_id +
         "/envelope/";
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string header = "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
  if (!secret_key.empty()) header += ", sentry_secret=" + secret_key;
  return header;
}

absl::StatusOr<Dsn> ParseDsn(std::string_view text) {
  // No blanks or control characters anywhere, as a URL parser would refuse.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return ParseError("invalid url");
  }
  const size_t scheme_end = text.find("://");
  // The order matters: text[0] is read only once a non-empty scheme is known to exist.
  if (scheme_end == std::string_view::npos || scheme_end == 0 || !absl::ascii_isalpha(text[0])) {
    return ParseError("invalid url");
  }
  for (char c : text.substr(0, scheme_end)) {
    if (!IsSchemeChar(c)) return ParseError("invalid url");
  }
  Dsn dsn;
  dsn.scheme = absl::AsciiStrToLower(Abs(text.substr(0, scheme_end)));
  std::string_view rest = text.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));

  // The last '@' ends the login and the first ':' splits it, so "a:b:c@d@host" gives key "a" and
  // secret "b:c@d".
  const size_t at = authority.rfind('@');
  std::string_view user, secret;
  if (at != std::string_view::npos) {
    user = authority.substr(0, at);
    if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
      secret = user.substr(colon + 1);
      user = user.substr(0, colon);
    }
    authority.remove_prefix(at + 1);
  }
  // Decoding comes after the split, so an encoded ':' or '@' stays part of the key or secret.
  // Without a login both are empty and pass here; the key check below then refuses the DSN.
  if (!Unescape(user, &dsn.public_key) || !Unescape(secret, &dsn.secret_key)) return ParseError("invalid url");
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || !IsIpv6Literal(authority.substr(1, close - 1))) {
      return ParseError("invalid url");
    }
    dsn.host = std::string(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(':')) return ParseError("invalid url");
    if (!authority.empty()) port = authority.substr(1);
  } else {
    const size_t colon = authority.find(':');
    dsn.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!IsHostName(dsn.host)) return ParseError("invalid url");
  }
  if (!port.empty()) {
    uint32_t number = 0;
    // SimpleAtoi also accepts a leading sign, hence the digit test, which refuses "+80".
    if (port.size() > 5 || !absl::SimpleAtoi(Abs(port), &number) || !absl::ascii_isdigit(port[0]) ||
        number > 65535) {
      return ParseError("invalid url");
    }
    dsn.port = std::string(port);
  }

  // Checked after the host and port, so a malformed address with an unsupported scheme reports
  // "invalid url".
  if (dsn.scheme != "http" && dsn.scheme != "https") return ParseError("invalid scheme");
  if (dsn.public_key.empty()) return ParseError("empty username");
  std::string trimmed(path.empty() ? "/" : path);
  // One trailing slash is dropped: "/x/42/" becomes "/x/42", then project "42" and path "/x/". A
  // lone "/" stays, so rfind finds a slash and the project id comes out empty.
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  dsn.project_id = trimmed.substr(slash + 1);
  if (dsn.project_id.empty()) return ParseError("empty project id");
  dsn.path = trimmed.substr(0, slash + 1);
  return dsn;
}

}  // namespace gateway::logger
