/*
 * Decides from the environment's proxy variables whether a broker connection goes through an HTTP
 * proxy. ChooseProxy() picks the variable by transport, lets NoProxyMatches() exclude the target,
 * and hands the value to ParseProxy() to be checked and put in one form. A default ProxyChoice
 * means a direct connection, while an error means that a proxy is set but its value cannot be
 * used. The environment is passed in as a function, so the choice can also be made on other values
 * than the process's own.
 */
#include "internal/handler/mqtt/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace gateway::broker {
namespace {

// The lower-case name comes first, and an empty value counts as unset, so an empty https_proxy
// still lets HTTPS_PROXY apply.
std::optional<std::string> First(const Env& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (std::optional<std::string> value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address.
// Port 0 when there is none; -1 when it is not a number.
HostPort SplitHostPort(absl::string_view text) {
  HostPort out;
  if (absl::StartsWith(text, "[")) {
    const size_t close = text.find(']');
    if (close == absl::string_view::npos) return {std::string(text), 0};
    out.host = std::string(text.substr(1, close - 1));
    absl::string_view rest = text.substr(close + 1);
    if (absl::ConsumePrefix(&rest, ":") && !absl::SimpleAtoi(rest, &out.port)) out.port = -1;
    return out;
  }
  const size_t colon = text.rfind(':');
  // More than one colon means IPv6 without brackets: the end of "::1" must not be read as port 1.
  if (colon == absl::string_view::npos || text.find(':') != colon) {
    return {std::string(text), 0};  // no port, or a bare IPv6 address
  }
  out.host = std::string(text.substr(0, colon));
  if (!absl::SimpleAtoi(text.substr(colon + 1), &out.port)) out.port = -1;
  return out;
}

// An address in network order with its length in bits.
struct IP {
  unsigned char bytes[16] = {};
  int bits = 0;
};

std::optional<IP> ParseIP(absl::string_view text) {
  const std::string s(text);
  IP ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.bits = 32;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.bits = 128;
    return ip;
  }
  return std::nullopt;
}

bool InNetwork(const IP& ip, const IP& net, int prefix) {
  if (ip.bits != net.bits || prefix < 0 || prefix > net.bits) return false;
  const int whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(ip.bytes, net.bytes, whole) != 0) return false;
  // This return also keeps the access below in bounds: a prefix of 128 gives whole = 16, one past
  // the last byte.
  if (rest == 0) return true;
  // For a prefix of 12, whole is 1 and rest is 4, so the mask is 0xf0: a second byte of 31 matches
  // a network's 16 (0x1f & 0xf0 = 0x10), but 32 does not.
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (net.bytes[whole] & mask);
}

bool EntryMatches(absl::string_view entry, const std::string& host, int port) {
  if (entry == "*") return true;
  // A network ("10.0.0.0/8"): only for hosts given as addresses.
  if (const size_t slash = entry.find('/'); slash != absl::string_view::npos) {
    int prefix = 0;
    std::optional<IP> net = ParseIP(entry.substr(0, slash));
    std::optional<IP> ip = ParseIP(host);
    // The order matters: both addresses must have parsed, and prefix must be filled in, before
    // InNetwork() uses them.
    return net && ip && absl::SimpleAtoi(entry.substr(slash + 1), &prefix) &&
           InNetwork(*ip, *net, prefix);
  }
  HostPort want = SplitHostPort(entry);
  // Port 0 stands for an entry without a port, which fits any target port. A port that is not a
  // number became -1 and fits no real one.
  if (want.port != 0 && want.port != port) return false;
  absl::string_view name = want.host;
  // Addresses are compared as bits, so two spellings of one IPv6 address match. A host given by
  // name is not resolved and does not match here.
  if (std::optional<IP> net = ParseIP(name)) {
    std::optional<IP> ip = ParseIP(host);
    return ip && InNetwork(*ip, *net, net->bits);
  }
  // "*.example.com", ".example.com" and "example.com" all end up as the same name, which covers
  // the domain itself and everything below it.
  if (!absl::ConsumePrefix(&name, "*.")) absl::ConsumePrefix(&name, ".");
  absl::ConsumeSuffix(&name, ".");
  if (name.empty()) return false;
  // The dot put before the name keeps "myexample.com" from matching "example.com".
  return host == name || absl::EndsWith(host, absl::StrCat(".", name));
}

// "http://user:pw@proxy:3128/" -> "user:pw@proxy:3128" (port 80 when none).
absl::StatusOr<ProxyChoice> ParseProxy(const std::string& value, const char* variable) {
  absl::string_view rest = value;
  if (const size_t sep = rest.find("://"); sep != absl::string_view::npos) {
    const std::string scheme = absl::AsciiStrToLower(rest.substr(0, sep));
    if (scheme != "http") {
      return absl::InvalidArgumentError(absl::StrCat(
          variable, ": proxy scheme \"", scheme, "\" is not supported (an http:// proxy is)"));
    }
    rest = rest.substr(sep + 3);
  }
  // User information runs to the last '@', as in broker_url: a password
  // written with an unencoded '/', '?' or '#' ("gw:4711/x@proxy:3128") is
  // not cut short and read as the proxy's host and port.
  absl::string_view userinfo;
  // The '@' stays at the end of userinfo, so that it can be joined directly to the address below.
  if (const size_t at = rest.rfind('@'); at != absl::string_view::npos) {
    userinfo = rest.substr(0, at + 1);
    rest = rest.substr(at + 1);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  HostPort hp = SplitHostPort(rest);
  if (hp.host.empty() || hp.port < 0 || hp.port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat(variable, ": no proxy host and port"));
  }
  if (hp.port == 0) hp.port = 80;
  // SplitHostPort() took the brackets off an IPv6 address; without them the port added next could
  // not be told from the address.
  const std::string host = absl::StrContains(hp.host, ':') ? absl::StrCat("[", hp.host, "]")
                                                           : hp.host;
  ProxyChoice choice;
  choice.proxy_address = absl::StrCat(host, ":", hp.port);
  choice.proxy = absl::StrCat(userinfo, choice.proxy_address);
  return choice;
}

}  // namespace

Env EnvFromProcess() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

HostPort EndpointHostPort(const Endpoint& endpoint) { return HostPort{endpoint.host, endpoint.port}; }

bool NoProxyMatches(std::string_view no_proxy_text, std::string_view host_text, int port) {
  const absl::string_view no_proxy(no_proxy_text.data(), no_proxy_text.size());
  // The host is brought to the form that entries are compared in, lower case without brackets or
  // trailing dots, so "Broker.Example.com." matches "example.com".
  std::string host = absl::AsciiStrToLower(absl::string_view(host_text.data(), host_text.size()));
  if (absl::StartsWith(host, "[") && absl::EndsWith(host, "]")) host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (absl::string_view entry : absl::StrSplit(no_proxy, ',')) {
    const std::string e = absl::AsciiStrToLower(absl::StripAsciiWhitespace(entry));
    if (!e.empty() && EntryMatches(e, host, port)) return true;
  }
  return false;
}

absl::StatusOr<ProxyChoice> ChooseProxy(const Endpoint& endpoint, const Env& env) {
  ProxyChoice choice;
  const Transport t = endpoint.transport;
  if (t != Transport::kWebSocket && t != Transport::kWebSocketTls) return choice;

  const bool wss = t == Transport::kWebSocketTls;
  std::optional<std::string> value =
      wss ? First(env, "https_proxy", "HTTPS_PROXY") : First(env, "http_proxy", "HTTP_PROXY");
  if (!value) return choice;
  const HostPort target = EndpointHostPort(endpoint);
  // Exclusion is checked before the proxy value is parsed, so an excluded host connects directly
  // even when that value is malformed.
  if (std::optional<std::string> no_proxy = First(env, "no_proxy", "NO_PROXY");
      no_proxy && NoProxyMatches(*no_proxy, target.host, target.port)) {
    return choice;
  }
  absl::StatusOr<ProxyChoice> proxy = ParseProxy(*value, wss ? "https_proxy" : "http_proxy");
  if (!proxy.ok()) return proxy.status();
  return proxy;
}

}  // namespace gateway::broker
