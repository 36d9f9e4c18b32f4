#include "internal/handler/grpc/target.h"

#include <arpa/inet.h>

#include <initializer_list>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "internal/utils/logger/quote.h"

namespace gateway::buffer {
namespace {

// A target read the way gRPC reads dial targets: as a URL with an optional
// scheme, an optional "//authority", and a path or opaque part. Views point
// into the parsed text, still percent-encoded.
struct TargetUrl {
  std::string scheme;            // lower case; empty when there is none
  // Everything between "//" and the next '/', with any userinfo and port still in it.
  std::string_view authority;
  std::string_view endpoint;     // path without its leading '/', or the opaque part
  std::string_view tail;         // "?query#fragment" after the endpoint
};

// Joins std::string_view pieces (absl::StrCat here takes absl::string_view,
// a distinct type in this abseil build).
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

bool IsHex(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

// The caller must have checked IsHex first. Letters of either case work: 'F' gives 'f' - 'a' + 10
// = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

enum class Part { kPath, kFragment, kHost };

// Characters a host may hold unescaped (bytes >= 0x80 are allowed too).
bool HostCharAllowed(unsigned char c) {
  if (c >= 0x80 || absl::ascii_isalnum(c)) return true;
  // Brackets and colons are in the list because the host is checked together with its IPv6
  // brackets and port.
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Only escapes are checked in a path or fragment; a host is also held to its allowed characters.
absl::Status CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The bound makes sure both digits exist before they are read. substr stops at the end of
      // the text, so a cut escape such as "%4" can still be quoted.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return absl::InvalidArgumentError(
            absl::StrCat("invalid URL escape ", logger::QuoteGo(s.substr(i, 3))));
      }
      // In a host only non-ASCII bytes and "%25" (the zone separator) may be
      // escaped.
      if (part == Part::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means a byte below 0x80, so "%41" is refused in a host and "%C3"
        // passes.
        return absl::InvalidArgumentError(
            absl::StrCat("invalid URL escape ", logger::QuoteGo(s.substr(i, 3))));
      }
      i += 2;
    } else if (part == Part::kHost && !HostCharAllowed(c)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid character ", logger::QuoteGo(s.substr(i, 1)), " in host name"));
    }
  }
  return absl::OkStatus();
}

// The text includes its colon. Nothing at all and a lone ":" both pass, and the number's range is
// not looked at here.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

absl::Status CheckHost(std::string_view host) {
  std::string_view colon_port;
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return absl::InvalidArgumentError("missing ']' in host");
    }
    // What follows the bracket must be a port or nothing. Looking for the last colon in the whole
    // host would cut into an IPv6 address when no port follows, as in "[::1]".
    colon_port = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!ValidOptionalPort(colon_port)) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid port ", logger::QuoteGo(colon_port), " after host"));
  }
  return CheckEscapes(host, Part::kHost);
}

absl::Status CheckUserinfo(std::string_view userinfo) {
  for (char ch : userinfo) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || absl::ascii_isalnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) {
      return absl::InvalidArgumentError("invalid userinfo");
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<TargetUrl> ParseTargetUrlInner(std::string_view raw) {
  for (char c : raw) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return absl::InvalidArgumentError("invalid control character in URL");
    }
  }
  TargetUrl url;
  std::string_view rest = raw;
  std::string_view fragment;
  bool has_fragment = false;
  // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to the
  // fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, '+', '-', '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (absl::ascii_isalpha(c)) continue;
    if (absl::ascii_isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return absl::InvalidArgumentError("missing protocol scheme");
      url.scheme = absl::AsciiStrToLower(absl::string_view(rest.data(), i));
      rest = rest.substr(i + 1);
    }
    // Reached after a scheme has been cut off, or at a character no scheme may hold, such as the
    // '_' in "my_host:80".
    break;
  }

  const size_t question = rest.find('?');
  const std::string_view before_query = rest.substr(0, question);
  url.tail = std::string_view(before_query.data() + before_query.size(),
                              raw.data() + raw.size() - (before_query.data() + before_query.size()));
  rest = before_query;

  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
      // Escapes are not checked on this route. "dns:host:80" arrives here with "host:80" as its
      // endpoint.
      url.endpoint = rest;  // opaque: taken as it stands
    } else {
      const std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        return absl::InvalidArgumentError("first path segment in URL cannot contain colon");
      }
      if (absl::Status s = CheckEscapes(rest, Part::kPath); !s.ok()) return s;
      url.endpoint = rest;
    }
  } else {
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const size_t slash = rest.find('/');
      url.authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      std::string_view host = url.authority;
      // The last '@' separates userinfo from host, so an earlier one counts as part of the
      // userinfo.
      if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
        if (absl::Status s = CheckUserinfo(host.substr(0, at)); !s.ok()) return s;
        host = host.substr(at + 1);
      }
      if (absl::Status s = CheckHost(host); !s.ok()) return s;
    }
    if (absl::Status s = CheckEscapes(rest, Part::kPath); !s.ok()) return s;
    // Only one slash goes; a second one stays part of the endpoint.
    if (rest.starts_with("/")) rest.remove_prefix(1);
    url.endpoint = rest;
  }
  if (has_fragment) {
    if (absl::Status s = CheckEscapes(fragment, Part::kFragment); !s.ok()) return s;
  }
  return url;
}

absl::StatusOr<TargetUrl> ParseTargetUrl(std::string_view raw) {
  absl::StatusOr<TargetUrl> url = ParseTargetUrlInner(raw);
  if (!url.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("parse ", logger::QuoteGo(raw), ": ", url.status().message()));
  }
  return url;
}

// The scheme arrives in lower case, so "DNS:" matches as well. Any other scheme makes ParseTarget
// start over, which keeps "localhost:50051" from being read as scheme "localhost".
bool KnownScheme(std::string_view scheme) {
  return scheme == "dns" || scheme == "unix" || scheme == "unix-abstract" ||
         scheme == "passthrough";
}

// A malformed escape is copied as it stands, which matters for opaque endpoints that nobody
// checked. Decoding is a single pass: "%2F" gives '/' (2 * 16 + 15 = 47), and "%2541" gives "%41",
// not "A".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsIpLiteral(const std::string& host) {
  // Sized for IPv6, the larger of the two address forms inet_pton may write here.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// host[:port] as gRPC splits it: "[v6]:port", "[v6]", "v6" (several colons,
// no brackets: all host), "host:port", "host".
absl::StatusOr<Target> TcpTarget(const std::string& text, std::string_view shown_target) {
  Target t;
  t.kind = Target::Kind::kTcp;
  std::string host, port;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      return absl::InvalidArgumentError(
          absl::StrCat("target ", logger::QuoteGo(shown_target), ": missing ']' in address"));
    }
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return absl::InvalidArgumentError(absl::StrCat(
            "target ", logger::QuoteGo(shown_target), ": unexpected text after ']' in address"));
      }
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t first = text.find(':');
    // Exactly one colon separates host and port. "::1" has more, so it is taken whole as the host.
    if (first != std::string::npos && text.find(':', first + 1) == std::string::npos) {
      host = text.substr(0, first);
      port = text.substr(first + 1);
      has_port = true;
    } else {
      host = text;  // no port, or an IPv6 address without brackets
    }
  }
  // Fills the gaps: ":50051" means localhost, and "host:" gets the default port just like "host".
  if (host.empty()) host = "localhost";
  if (!has_port || port.empty()) port = kDefaultPort;
  t.host = host;
  t.port = port;
  t.ip_literal = IsIpLiteral(host);
  bool numeric = true;
  for (char c : port) numeric = numeric && absl::ascii_isdigit(static_cast<unsigned char>(c));
  // Only all-digit ports are checked for range; a service name passes through. The length test
  // comes first because std::stoi throws on a number too large for int, while "70000" has five
  // digits and fails by value.
  if (numeric && (port.size() > 5 || std::stoi(port) > 65535)) {
    // The error is stored in the Target and parsing still succeeds, so a caller has to look at
    // port_error itself.
    t.port_error = absl::StrCat("dial tcp: address ", port, ": invalid port");
  }
  // A host with a colon is an IPv6 address and needs brackets to keep the port apart: "::1" with
  // port 80 gives "[::1]:80".
  t.authority = host.find(':') != std::string::npos ? absl::StrCat("[", host, "]:", port)
                                                     : absl::StrCat(host, ":", port);
  return t;
}

absl::Status NothingToDial(std::string_view addr, std::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("target ", logger::QuoteGo(addr), ": ", std::string(what)));
}

}  // namespace

std::string Target::Shown() const {
  if (kind == Kind::kUnix) return abstract ? absl::StrCat("@", path) : path;
  if (host.find(':') != std::string::npos) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

absl::StatusOr<Target> ParseTarget(std::string_view addr) {
  absl::StatusOr<TargetUrl> url = ParseTargetUrl(addr);
  if (!url.ok() || !KnownScheme(url->scheme)) {
    // This needs a name of its own: the parsed URL points into the string, and a temporary would
    // be gone before the endpoint is read.
    const std::string as_dns = Cat({"dns:///", addr});
    absl::StatusOr<TargetUrl> dns = ParseTargetUrl(as_dns);
    if (!dns.ok()) return dns.status();
    if (dns->endpoint.empty()) return NothingToDial(addr, "no address to dial");
    return TcpTarget(PercentDecode(dns->endpoint), addr);
  }
  if (url->scheme == "dns") {
    if (url->endpoint.empty()) return NothingToDial(addr, "no host to look up");
    return TcpTarget(PercentDecode(url->endpoint), addr);
  }
  if (url->scheme == "passthrough") {
    std::string_view endpoint = url->endpoint;
    if (endpoint.empty()) return NothingToDial(addr, "no address to dial");
    // Unlike the dns forms, this endpoint is not percent-decoded.
    return TcpTarget(std::string(endpoint), addr);
  }
  Target t;
  t.kind = Target::Kind::kUnix;
  t.authority = "localhost";
  if (url->scheme == "unix-abstract") {
    // The name is everything after the scheme, as written.
    t.abstract = true;
    // Cut from the original text because the parsed endpoint has lost its query, fragment and
    // leading slash: "unix-abstract:a?b" names "a?b". The first colon is the one after the scheme,
    // which cannot contain another.
    t.path = PercentDecode(addr.substr(addr.find(':') + 1));
    return t;
  }
  if (!url->authority.empty()) {
    return NothingToDial(addr, "a unix socket path has no authority (use unix:///path or unix:path)");
  }
  const size_t colon = addr.find(':');
  // Starts again from the original text, because the endpoint has lost the slash that tells
  // "/run/a" from "run/a".
  std::string_view rest = addr.substr(colon + 1);
  // "unix:///abs" and "unix:/abs" give /abs, "unix:rel" gives rel.
  if (rest.starts_with("//")) rest.remove_prefix(2);
  // The cut comes before decoding, so a path may still hold these characters when written as "%3F"
  // or "%23".
  const size_t query = rest.find_first_of("?#");
  t.path = PercentDecode(rest.substr(0, query));
  if (t.path.empty()) return NothingToDial(addr, "no socket path");
  return t;
}

absl::Status ValidateTarget(std::string_view addr) { return ParseTarget(addr).status(); }

}  // namespace gateway::buffer
