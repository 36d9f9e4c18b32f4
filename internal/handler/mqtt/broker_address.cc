#include "internal/handler/mqtt/broker_address.h"

#include <cctype>

#include "absl/random/random.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace gateway::broker {
namespace {

bool IsAlpha(char c) { return absl::ascii_isalpha(static_cast<unsigned char>(c)); }
bool IsAlnum(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)); }

// The URL text as an error may show it. Everything from "//" (or the
// start) up to the last '@' could be user information, a password written
// without percent-encoding included ("tcp://gw:pa/ss@host"), so it is masked;
// from the start also when an '@' stands before the "//", as in user
// information typed ahead of the scheme ("gw_user:pw@tcp://host@x").
std::string Redacted(absl::string_view text) {
  const size_t at = text.rfind('@');
  if (at == absl::string_view::npos) return std::string(text);
  size_t start = text.find("//");
  const bool from_start =
      start == absl::string_view::npos || start > at || absl::StrContains(text.substr(0, start), '@');
  start = from_start ? 0 : start + 2;
  return absl::StrCat(text.substr(0, start), "xxxxx", text.substr(at));
}

absl::Status ParseError(absl::string_view text, absl::string_view reason) {
  return absl::InvalidArgumentError(
      absl::StrCat("parse \"", Redacted(text), "\": ", reason));
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; fails on a malformed escape, whose text the error
// shows unless `secret`.
absl::StatusOr<std::string> Unescape(absl::string_view s, bool secret = false) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int hi = i + 1 < s.size() ? Unhex(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (secret) return absl::InvalidArgumentError("invalid URL escape in user information");
      return absl::InvalidArgumentError(
          absl::StrCat("invalid URL escape \"", s.substr(i, 3), "\""));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool ValidOptionalPort(absl::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

absl::Status CheckHost(absl::string_view host) {
  absl::string_view name = host;
  if (absl::StartsWith(host, "[")) {
    const size_t close = host.find(']');
    if (close == absl::string_view::npos) return absl::InvalidArgumentError("missing ']' in host");
    const absl::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return absl::InvalidArgumentError(absl::StrCat("invalid port \"", port, "\" after host"));
    }
    name = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != absl::string_view::npos) {
    const absl::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return absl::InvalidArgumentError(absl::StrCat("invalid port \"", port, "\" after host"));
    }
    name = host.substr(0, colon);
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c)) continue;
    if (absl::StrContains("-._~!$&'()*+,;=:<>\"%", c)) continue;
    return absl::InvalidArgumentError(absl::StrCat("invalid character \"", std::string(1, c),
                                                   "\" in host name"));
  }
  return absl::OkStatus();
}

// RFC 3986 user-info characters, and the delimiters "/", "?", "#", "[",
// "]" that a password written without percent-encoding may hold.
bool ValidUserinfo(absl::string_view s) {
  for (char c : s) {
    if (IsAlnum(c) || absl::StrContains("-._:~!$&'()*+,;=%@/?#[]", c)) continue;
    return false;
  }
  return true;
}

}  // namespace

absl::StatusOr<URL> ParseURL(std::string_view std_text) {
  const absl::string_view text(std_text.data(), std_text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(text, "net/url: invalid control character in URL");
    }
  }
  URL url;
  absl::string_view rest = text;

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      url.scheme = absl::AsciiStrToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // User information runs to the last '@', not to the first '/', '?' or
  // '#': "tcp://gw:4711/x@host" is the password "4711/x" written without
  // percent-encoding, and reading "gw:4711" as the host would show part of
  // it in every text made from the address. A URL with an '@' in its path
  // or query is read the same way; the broker address keeps only the host
  // after the last '@'.
  const bool has_authority =
      (!url.scheme.empty() || !absl::StartsWith(rest, "///")) && absl::StartsWith(rest, "//");
  absl::string_view userinfo;
  if (has_authority) {
    rest = rest.substr(2);
    if (const size_t at = rest.rfind('@'); at != absl::string_view::npos) {
      userinfo = rest.substr(0, at);
      url.has_userinfo = true;
      rest = rest.substr(at + 1);
    }
  }
  // The fragment is not kept; the query only as written.
  rest = rest.substr(0, rest.find('#'));
  if (const size_t q = rest.find('?'); q != absl::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!has_authority && !absl::StartsWith(rest, "/")) {
    if (!url.scheme.empty()) {
      url.path = std::string(rest);  // opaque: "localhost:1883" has no host
      return url;
    }
    const absl::string_view segment = rest.substr(0, rest.find('/'));
    if (absl::StrContains(segment, ':')) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }
  if (has_authority) {
    if (url.has_userinfo) {
      // Reasons name no part of the user information.
      if (!ValidUserinfo(userinfo)) return ParseError(text, "net/url: invalid userinfo");
      const size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), /*secret=*/true);
      if (!user.ok()) return ParseError(text, user.status().message());
      url.username = *std::move(user);
      if (colon != absl::string_view::npos) {
        auto password = Unescape(userinfo.substr(colon + 1), /*secret=*/true);
        if (!password.ok()) return ParseError(text, password.status().message());
        url.password = *std::move(password);
      }
    }
    const size_t slash = rest.find('/');
    const absl::string_view host = rest.substr(0, slash);
    rest = slash == absl::string_view::npos ? absl::string_view() : rest.substr(slash);
    if (absl::Status status = CheckHost(host); !status.ok()) {
      return ParseError(text, status.message());
    }
    url.host = std::string(host);
  }
  auto path = Unescape(rest);
  if (!path.ok()) return ParseError(text, path.status().message());
  url.path = *std::move(path);
  url.raw_path = std::string(rest);
  return url;
}

absl::StatusOr<BrokerChoice> ChooseBroker(const config::MQTTConfig& config) {
  BrokerChoice choice;
  if (!config.BrokerURL.empty()) {
    absl::StatusOr<URL> url = ParseURL(config.BrokerURL);
    if (!url.ok()) return url.status();
    choice.address = absl::StrCat(url->scheme, "://", url->host);
    // A Unix socket given by its path ("unix:///run/broker.sock") has no
    // host; the path is the address, so it is kept.
    if (url->scheme == "unix" && url->host.empty()) absl::StrAppend(&choice.address, url->path);
    choice.username = url->username;
    choice.password = url->password;
    choice.from_url = true;
    if (url->scheme == "ws" || url->scheme == "wss") choice.ws_path = WebSocketPath(*url);
    return choice;
  }
  const auto& b = config.Broker;
  choice.address = absl::StrCat(b.MQTT_PROTOCOL, "://", b.MQTT_HOST, ":", b.MQTT_PORT);
  choice.username = b.MQTT_USER;
  choice.password = b.MQTT_PASSWORD;
  return choice;
}

namespace {

// Splits "host:port", "[v6]:port" or "host" into host (without brackets)
// and port; the port is checked as a dial would check it.
absl::Status SplitHostPort(absl::string_view hostport, std::string* host, int* port) {
  absl::string_view h = hostport;
  absl::string_view p;
  bool has_port = false;
  if (absl::StartsWith(h, "[")) {
    const size_t close = h.find(']');
    absl::string_view after = h.substr(close + 1);
    h = h.substr(1, close - 1);
    if (absl::StartsWith(after, ":")) {
      has_port = true;
      p = after.substr(1);
    }
  } else if (const size_t colon = h.rfind(':'); colon != absl::string_view::npos) {
    has_port = true;
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (!has_port) {
    return absl::UnavailableError(absl::StrCat("dial tcp: address ", hostport, ": missing port in address"));
  }
  int value = 0;
  bool digits = !p.empty() && p.size() <= 5;
  for (char c : p) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!digits || value < 1 || value > 65535) {
    return absl::UnavailableError(absl::StrCat("dial tcp: address ", hostport, ": invalid port"));
  }
  *host = std::string(h);
  *port = value;
  return absl::OkStatus();
}

}  // namespace

std::string Endpoint::HostPort() const {
  if (absl::StrContains(host, ':')) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

absl::StatusOr<std::optional<Endpoint>> ResolveEndpoint(std::string_view address, std::string_view ws_path) {
  std::string normalised(address);
  if (absl::StartsWith(normalised, ":")) normalised = "127.0.0.1" + normalised;
  if (!absl::StrContains(normalised, "://")) normalised = "tcp://" + normalised;
  absl::StatusOr<URL> url = ParseURL(normalised);
  if (!url.ok()) return std::nullopt;

  const std::string& s = url->scheme;
  Endpoint endpoint;
  if (s == "tcp" || s == "mqtt") {
    endpoint.transport = Transport::kTcp;
  } else if (s == "ssl" || s == "tls" || s == "tcps" || s == "mqtts" || s == "mqtt+ssl") {
    endpoint.transport = Transport::kTls;
  } else if (s == "ws") {
    endpoint.transport = Transport::kWebSocket;
  } else if (s == "wss") {
    endpoint.transport = Transport::kWebSocketTls;
  } else if (s == "unix") {
    endpoint.transport = Transport::kUnix;
    endpoint.unix_path = url->host.empty() ? url->path : url->host;
    return endpoint;
  } else {
    return absl::UnavailableError("unknown protocol");
  }
  if (absl::Status split = SplitHostPort(url->host, &endpoint.host, &endpoint.port); !split.ok()) return split;
  if (endpoint.transport == Transport::kWebSocket || endpoint.transport == Transport::kWebSocketTls) {
    if (!ws_path.empty()) endpoint.path = std::string(ws_path);
  }
  return endpoint;
}

std::string WebSocketPath(const URL& url) {
  std::string path = url.raw_path.empty() ? "/" : url.raw_path;
  if (!url.query.empty()) absl::StrAppend(&path, "?", url.query);
  return path;
}

std::string NewClientID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  absl::BitGen gen;  // seeded from the OS entropy source on every construction
  std::string id = "tarvo-gateway-mqtt-";
  for (int i = 0; i < 8; ++i) {
    id.push_back(kAlphabet[absl::Uniform<size_t>(gen, 0, kAlphabet.size())]);
  }
  return id;
}

}  // namespace gateway::broker
