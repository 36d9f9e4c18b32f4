#include "internal/handler/grpc/buffer.h"

#include <grpc/compression.h>

#include <climits>
#include <initializer_list>
#include <optional>

#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/utils/logger/logger.h"
#include "internal/utils/logger/quote.h"

namespace gateway::buffer {
namespace {

// A target read the way gRPC reads dial targets: as a URL with an optional
// scheme, an optional "//authority", and a path or opaque part. Views point
// into the parsed text, still percent-encoded.
struct TargetUrl {
  std::string scheme;            // lower case; empty when there is none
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

enum class Part { kPath, kFragment, kHost };

// Characters a host may hold unescaped (bytes >= 0x80 are allowed too).
bool HostCharAllowed(unsigned char c) {
  if (c >= 0x80 || absl::ascii_isalnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

absl::Status CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return absl::InvalidArgumentError(
            absl::StrCat("invalid URL escape ", logger::QuoteGo(s.substr(i, 3))));
      }
      // In a host only non-ASCII bytes and "%25" (the zone separator) may be
      // escaped.
      if (part == Part::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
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
    break;
  }

  const size_t question = rest.find('?');
  const std::string_view before_query = rest.substr(0, question);
  url.tail = std::string_view(before_query.data() + before_query.size(),
                              raw.data() + raw.size() - (before_query.data() + before_query.size()));
  rest = before_query;

  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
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
      if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
        if (absl::Status s = CheckUserinfo(host.substr(0, at)); !s.ok()) return s;
        host = host.substr(at + 1);
      }
      if (absl::Status s = CheckHost(host); !s.ok()) return s;
    }
    if (absl::Status s = CheckEscapes(rest, Part::kPath); !s.ok()) return s;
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

bool KnownScheme(std::string_view scheme) {
  return scheme == "dns" || scheme == "unix" || scheme == "unix-abstract" ||
         scheme == "passthrough";
}

// An endpoint without a host (":50100") names localhost, as for a dial.
std::string WithHost(std::string_view endpoint) {
  if (endpoint.starts_with(":")) return Cat({"localhost", endpoint});
  return std::string(endpoint);
}

}  // namespace

std::unique_ptr<IotServiceClient> NewIotServiceClient(
    std::shared_ptr<::grpc::ChannelInterface> channel) {
  return routesgRPC::iotService::NewStub(std::move(channel));
}

std::string BufferAddress(const config::MQTTConfig* config) {
  if (config != nullptr && !config->GrpcUrls.empty() && !config->GrpcUrls.front().empty()) {
    return config->GrpcUrls.front();
  }
  return kDefaultBufferAddress;
}

absl::Status ValidateTarget(std::string_view target) {
  absl::StatusOr<TargetUrl> url = ParseTargetUrl(target);
  if (url.ok() && KnownScheme(url->scheme)) return absl::OkStatus();
  return ParseTargetUrl(Cat({"dns:///", target})).status();
}

std::string ChannelTarget(std::string_view addr) {
  absl::StatusOr<TargetUrl> url = ParseTargetUrl(addr);
  if (!url.ok() || !KnownScheme(url->scheme)) {
    return Cat({"dns:///", WithHost(addr)});
  }
  if (url->scheme == "passthrough") {
    // The address after the scheme is dialled as it stands; the DNS
    // resolver does the same (an IP literal is not looked up).
    return Cat({"dns:///", WithHost(url->endpoint), url->tail});
  }
  if (url->scheme == "dns") {
    return Cat({"dns://", url->authority, "/", WithHost(url->endpoint), url->tail});
  }
  // unix, unix-abstract: the library reads them itself; only the scheme's
  // case is made canonical.
  const size_t colon = addr.find(':');
  return Cat({url->scheme, addr.substr(colon)});
}

::grpc::ChannelArguments BufferChannelArguments() {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  // Connection backoff: the first delay exactly 1 s, then x1.6 with +-20 %
  // jitter (the library's fixed multiplier and jitter), capped at 120 s.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120 * 1000);
  // The library uses this as the minimum connect timeout of an attempt.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20 * 1000);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 30 * 60 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  // No compression either way: nothing is sent compressed, and only
  // "identity" is offered to the service for replies.
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  return args;
}

std::shared_ptr<::grpc::Channel> ConnectToBuffer() {
  const std::string addr = BufferAddress(config::GlobalConfig);
  if (absl::Status valid = ValidateTarget(addr); !valid.ok()) {
    logger::Log.Fatalf("Error connecting to Buffer-Service: adress: %s err: %s ", addr, valid);
  }
  std::shared_ptr<::grpc::Channel> channel = ::grpc::CreateCustomChannel(
      ChannelTarget(addr), ::grpc::InsecureChannelCredentials(), BufferChannelArguments());
  logger::Log.Infof("Buffer connected: %s", addr);
  return channel;
}

std::string StatusCodeName(::grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument",
      "DeadlineExceeded", "NotFound",  "AlreadyExists",    "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",     "Unavailable",      "DataLoss",
      "Unauthenticated"};
  const int value = static_cast<int>(code);
  if (value >= 0 && value < static_cast<int>(std::size(kNames))) return kNames[value];
  return absl::StrCat("Code(", value, ")");
}

std::string RpcErrorText(const ::grpc::Status& status) {
  return absl::StrCat("rpc error: code = ", StatusCodeName(status.error_code()),
                      " desc = ", status.error_message());
}

}  // namespace gateway::buffer
