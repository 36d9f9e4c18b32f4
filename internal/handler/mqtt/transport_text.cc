/*
 * Builds error texts and the CONNECT request head as strings, and splits a proxy string into host,
 * port and credentials. DialError takes its cause from SystemErrorText, and LookupError does so
 * for codes it has no wording for. ParseProxyAddress fills a ProxyAddress, which ConnectRequest
 * turns into header lines; the credentials are already Base64 by then. The peer's reason and a
 * rejected proxy address are hex-escaped before they enter a text.
 */
#include "internal/handler/mqtt/transport_text.h"

#include <cctype>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/beast/http/status.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace gateway::broker {
namespace {

absl::string_view View(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::string PercentDecoded(absl::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int value = 0;
    // A '%' too near the end or not followed by hex is copied as it stands: "%4" and "%zz" stay
    // unchanged, while "%40" becomes "@".
    if (s[i] == '%' && i + 2 < s.size() && absl::SimpleHexAtoi(s.substr(i + 1, 2), &value)) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  return absl::StrContains(View(host), ':') ? absl::StrCat("[", View(host), "]:", port)
                                            : absl::StrCat(View(host), ":", port);
}

std::string SystemErrorText(const boost::system::error_code& ec) {
  // Tested first because eof is in Asio's own category, not the system one, and would otherwise
  // get that category's message.
  if (ec == boost::asio::error::eof) return "EOF";
  // Only these two categories hold errno values; strerror on another category's number would give
  // an unrelated text.
  std::string text = ec.category() == boost::system::system_category() ||
                             ec.category() == boost::system::generic_category()
                         ? std::string(std::strerror(ec.value()))
                         : ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string DialError(std::string_view host_port, const boost::system::error_code& ec) {
  return absl::StrCat("dial tcp ", View(host_port), ": connect: ", SystemErrorText(ec));
}

std::string LookupError(std::string_view host_port, std::string_view host,
                        const boost::system::error_code& ec) {
  std::string cause;
  if (ec == boost::asio::error::host_not_found) {
    cause = "no such host";
  } else if (ec == boost::asio::error::host_not_found_try_again) {
    cause = "temporary failure in name resolution";
  } else if (ec == boost::asio::error::no_recovery) {
    cause = "non-recoverable failure in name resolution";
  } else {
    cause = SystemErrorText(ec);
  }
  return absl::StrCat("dial tcp ", View(host_port), ": lookup ", View(host), ": ", cause);
}

std::string HttpStatusText(unsigned code, std::string_view reason) {
  if (reason.empty()) {
    // A code Beast doesn't list gives "<unknown-status>", so the reason stays empty and 799 ends
    // up as plain "HTTP 799".
    const auto standard = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(code));
    if (standard != "<unknown-status>") reason = std::string_view(standard.data(), standard.size());
  }
  if (reason.empty()) return absl::StrCat("HTTP ", code);
  return absl::StrCat("HTTP ", code, " ", absl::CHexEscape(View(reason)));
}

absl::StatusOr<ProxyAddress> ParseProxyAddress(std::string_view proxy_in) {
  absl::string_view rest = View(proxy_in);
  ProxyAddress proxy;
  // The last '@' ends the user-info, so a raw '@' in a password survives: "a:b@c@[::1]:1" gives
  // "a:b@c".
  if (const size_t at = rest.rfind('@'); at != absl::string_view::npos) {
    const absl::string_view userinfo = rest.substr(0, at);
    const size_t colon = userinfo.find(':');
    // Split at the first colon before decoding, so "%3A" in a user name doesn't act as the
    // separator. Without a colon the whole user-info is the user: "gw" becomes "gw:".
    std::string plain = PercentDecoded(userinfo.substr(0, colon));
    plain.push_back(':');
    if (colon != absl::string_view::npos) plain += PercentDecoded(userinfo.substr(colon + 1));
    proxy.basic_credentials = absl::Base64Escape(plain);
    // Cut off before the port check, whose error quotes `rest`.
    rest = rest.substr(at + 1);
  }
  // The last colon, since an IPv6 host has its own. "[::1]" without a port leaves "1]", which is
  // no number and is rejected.
  const size_t colon = rest.rfind(':');
  if (colon == absl::string_view::npos || !absl::SimpleAtoi(rest.substr(colon + 1), &proxy.port) ||
      proxy.port < 1 || proxy.port > 65535) {
    return absl::InvalidArgumentError(
        absl::StrCat("proxy ", absl::CHexEscape(rest), ": missing or invalid port"));
  }
  absl::string_view host = rest.substr(0, colon);
  if (absl::StartsWith(host, "[") && absl::EndsWith(host, "]")) host = host.substr(1, host.size() - 2);
  if (host.empty()) return absl::InvalidArgumentError("proxy: no host");
  proxy.host = std::string(host);
  return proxy;
}

std::string ConnectRequest(std::string_view target, const ProxyAddress& proxy) {
  std::string request = absl::StrCat("CONNECT ", View(target), " HTTP/1.1\r\nHost: ", View(target), "\r\n");
  if (!proxy.basic_credentials.empty()) {
    absl::StrAppend(&request, "Proxy-Authorization: Basic ", proxy.basic_credentials, "\r\n");
  }
  request += "\r\n";
  return request;
}

}  // namespace gateway::broker
