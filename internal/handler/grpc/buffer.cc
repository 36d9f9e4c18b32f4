#include "internal/handler/grpc/buffer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpc/compression.h>
#include <grpc/support/log.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <climits>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/utils/logger/logger.h"
#include "internal/utils/logger/quote.h"

namespace grpc::internal {

// The library's friend hook for reaching the C buffer under a ByteBuffer:
// the only way to see whether a received message is still compressed.
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buffer) : buffer_(buffer) {}
  grpc_byte_buffer* c_buffer() { return buffer_->c_buffer(); }

 private:
  ByteBuffer* buffer_;
};

}  // namespace grpc::internal

namespace gateway::buffer {
namespace {

using WireFormat = google::protobuf::internal::WireFormatLite;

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

bool ConsumePrefix(std::string_view* text, std::string_view prefix) {
  if (!text->starts_with(prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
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

constexpr char kGetDataDbPath[] = "/routesgRPC.iotService/GetDataDb";

// The buffer client: GetDataDb receives the reply as bytes and decodes it
// here; everything else is handed to the generated stub on the same channel.
class BufferClient final : public routesgRPC::iotService::StubInterface {
 public:
  explicit BufferClient(std::shared_ptr<::grpc::ChannelInterface> channel)
      : channel_(std::move(channel)),
        stub_(routesgRPC::iotService::NewStub(channel_)),
        get_data_db_(kGetDataDbPath, ::grpc::internal::RpcMethod::NORMAL_RPC, channel_) {}

  ::grpc::Status GetDataDb(::grpc::ClientContext* context, const routesgRPC::Amount& request,
                           routesgRPC::SendMessage* response) override {
    ::grpc::ByteBuffer reply;
    ::grpc::Status status = ::grpc::internal::BlockingUnaryCall(channel_.get(), get_data_db_,
                                                                context, request, &reply);
    if (!status.ok()) return DialErrorStatus(status);
    grpc_byte_buffer* raw = ::grpc::internal::GrpcByteBufferPeer(&reply).c_buffer();
    if (raw != nullptr && raw->data.raw.compression != GRPC_COMPRESS_NONE) {
      const char* name = "unknown";
      grpc_compression_algorithm_name(raw->data.raw.compression, &name);
      return ::grpc::Status(
          ::grpc::StatusCode::INTERNAL,
          absl::StrCat(kUnmarshalError, ": the message is compressed (grpc-encoding ",
                       logger::QuoteGo(name), ") and the connection has no decompressor"));
    }
    response->Clear();
    ::grpc::ProtoBufferReader reader(&reply);
    absl::Status decoded = DecodeSendMessage(&reader, reply.Length(), response);
    if (!decoded.ok()) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                            absl::StrCat(kUnmarshalError, ": ", decoded.message()));
    }
    return status;
  }

  ::grpc::Status SendData(::grpc::ClientContext* context, const routesgRPC::SendMessage& request,
                          google::protobuf::Empty* response) override {
    return stub_->SendData(context, request, response);
  }
  ::grpc::Status SendToOPCUA(::grpc::ClientContext* context, const routesgRPC::SendMessage& request,
                             routesgRPC::SendMessage* response) override {
    return stub_->SendToOPCUA(context, request, response);
  }
  ::grpc::Status GetAlarmDataDb(::grpc::ClientContext* context,
                                const google::protobuf::Empty& request,
                                routesgRPC::SendMessage* response) override {
    return stub_->GetAlarmDataDb(context, request, response);
  }
  async_interface* async() override { return stub_->async(); }

 private:
  ::grpc::ClientReaderInterface<routesgRPC::SendMessage>* ConnectToServicesRaw(
      ::grpc::ClientContext* context, const routesgRPC::Channel& request) override {
    return stub_->ConnectToServices(context, request).release();
  }
  ::grpc::ClientAsyncReaderInterface<routesgRPC::SendMessage>* AsyncConnectToServicesRaw(
      ::grpc::ClientContext* context, const routesgRPC::Channel& request,
      ::grpc::CompletionQueue* cq, void* tag) override {
    return stub_->AsyncConnectToServices(context, request, cq, tag).release();
  }
  ::grpc::ClientAsyncReaderInterface<routesgRPC::SendMessage>* PrepareAsyncConnectToServicesRaw(
      ::grpc::ClientContext* context, const routesgRPC::Channel& request,
      ::grpc::CompletionQueue* cq) override {
    return stub_->PrepareAsyncConnectToServices(context, request, cq).release();
  }
  ::grpc::ClientAsyncResponseReaderInterface<google::protobuf::Empty>* AsyncSendDataRaw(
      ::grpc::ClientContext* context, const routesgRPC::SendMessage& request,
      ::grpc::CompletionQueue* cq) override {
    return stub_->AsyncSendData(context, request, cq).release();
  }
  ::grpc::ClientAsyncResponseReaderInterface<google::protobuf::Empty>* PrepareAsyncSendDataRaw(
      ::grpc::ClientContext* context, const routesgRPC::SendMessage& request,
      ::grpc::CompletionQueue* cq) override {
    return stub_->PrepareAsyncSendData(context, request, cq).release();
  }
  ::grpc::ClientAsyncResponseReaderInterface<routesgRPC::SendMessage>* AsyncSendToOPCUARaw(
      ::grpc::ClientContext* context, const routesgRPC::SendMessage& request,
      ::grpc::CompletionQueue* cq) override {
    return stub_->AsyncSendToOPCUA(context, request, cq).release();
  }
  ::grpc::ClientAsyncResponseReaderInterface<routesgRPC::SendMessage>* PrepareAsyncSendToOPCUARaw(
      ::grpc::ClientContext* context, const routesgRPC::SendMessage& request,
      ::grpc::CompletionQueue* cq) override {
    return stub_->PrepareAsyncSendToOPCUA(context, request, cq).release();
  }
  ::grpc::ClientAsyncResponseReaderInterface<routesgRPC::SendMessage>* AsyncGetDataDbRaw(
      ::grpc::ClientContext* context, const routesgRPC::Amount& request,
      ::grpc::CompletionQueue* cq) override {
    return stub_->AsyncGetDataDb(context, request, cq).release();
  }
  ::grpc::ClientAsyncResponseReaderInterface<routesgRPC::SendMessage>* PrepareAsyncGetDataDbRaw(
      ::grpc::ClientContext* context, const routesgRPC::Amount& request,
      ::grpc::CompletionQueue* cq) override {
    return stub_->PrepareAsyncGetDataDb(context, request, cq).release();
  }
  ::grpc::ClientAsyncResponseReaderInterface<routesgRPC::SendMessage>* AsyncGetAlarmDataDbRaw(
      ::grpc::ClientContext* context, const google::protobuf::Empty& request,
      ::grpc::CompletionQueue* cq) override {
    return stub_->AsyncGetAlarmDataDb(context, request, cq).release();
  }
  ::grpc::ClientAsyncResponseReaderInterface<routesgRPC::SendMessage>*
  PrepareAsyncGetAlarmDataDbRaw(::grpc::ClientContext* context,
                                const google::protobuf::Empty& request,
                                ::grpc::CompletionQueue* cq) override {
    return stub_->PrepareAsyncGetAlarmDataDb(context, request, cq).release();
  }

  const std::shared_ptr<::grpc::ChannelInterface> channel_;
  const std::unique_ptr<routesgRPC::iotService::Stub> stub_;
  const ::grpc::internal::RpcMethod get_data_db_;
};

// Reads the SendMessage fields from `in`, which ends where the message ends.
absl::Status DecodeFields(google::protobuf::io::CodedInputStream& in,
                          routesgRPC::SendMessage* message) {
  auto invalid = [](int at) {
    return absl::InvalidArgumentError(absl::StrCat("invalid wire-format data at byte ", at));
  };
  while (true) {
    const int at = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0) {
      if (in.ConsumedEntireMessage()) return absl::OkStatus();
      return invalid(at);  // a zero tag or one cut short
    }
    std::string* field = nullptr;
    const char* name = "msg";
    if (WireFormat::GetTagWireType(tag) == WireFormat::WIRETYPE_LENGTH_DELIMITED) {
      switch (WireFormat::GetTagFieldNumber(tag)) {
        case 1:
          field = message->mutable_msg();
          break;
        case 2:
          field = message->mutable_type();
          name = "type";
          break;
        case 3:
          field = message->mutable_serviceid();
          name = "serviceId";
          break;
      }
    }
    if (field == nullptr) {
      // Unknown, or a known number with another wire type: skipped, as
      // proto3 keeps such a field among the unknown ones.
      if (!WireFormat::SkipField(&in, tag)) return invalid(at);
      continue;
    }
    uint32_t length = 0;
    if (!in.ReadVarint32(&length) || length > static_cast<uint32_t>(INT_MAX) ||
        !in.ReadString(field, static_cast<int>(length))) {
      return absl::InvalidArgumentError(
          absl::StrCat("field ", name, " at byte ", at, " runs past the end of the message"));
    }
    if (field != message->mutable_msg() &&
        !google::protobuf::internal::IsStructurallyValidUTF8(field->data(),
                                                             static_cast<int>(field->size()))) {
      return absl::InvalidArgumentError(
          absl::StrCat("field routesgRPC.SendMessage.", name, " contains invalid UTF-8"));
    }
  }
}

// A description of a connection failure as a dialler words it, or nullopt
// when `text` is not one of the library's connection failures.
std::optional<std::string> DialCause(std::string_view text) {
  constexpr std::string_view kDnsFailed = "DNS resolution failed for ";
  constexpr std::string_view kAllFailed = "failed to connect to all addresses";
  constexpr std::string_view kLastError = "; last error: ";
  if (text.starts_with(kDnsFailed)) {
    std::string_view target = text.substr(kDnsFailed.size());
    target = target.substr(0, target.find(": "));
    if (!text.ends_with("Domain name not found")) return std::string(text);
    std::string_view host = target;
    if (host.starts_with("[")) {
      host = host.substr(1, host.find(']') - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    return Cat({"dial tcp: lookup ", host, ": no such host"});
  }
  if (!text.starts_with(kAllFailed)) return std::nullopt;
  const size_t last = text.find(kLastError);
  if (last == std::string_view::npos) return std::string(text);
  // "<CODE>: <address>: <reason>", e.g. "UNKNOWN: ipv4:127.0.0.1:29999:
  // Failed to connect to remote host: Connection refused".
  std::string_view detail = text.substr(last + kLastError.size());
  const size_t code_end = detail.find(": ");
  if (code_end == std::string_view::npos) return std::string(text);
  detail = detail.substr(code_end + 2);
  const size_t address_end = detail.find(": ");
  if (address_end == std::string_view::npos) return std::string(text);
  std::string_view address = detail.substr(0, address_end);
  std::string_view reason = detail.substr(address_end + 2);
  ConsumePrefix(&reason, "Failed to connect to remote host: ");

  std::string network = "tcp";
  std::string shown;
  if (ConsumePrefix(&address, "ipv4:") || ConsumePrefix(&address, "ipv6:")) {
    // IPv6 brackets (and a zone's '%') arrive percent-encoded.
    for (size_t i = 0; i < address.size(); ++i) {
      if (address[i] == '%' && i + 2 < address.size() && IsHex(address[i + 1]) &&
          IsHex(address[i + 2])) {
        shown.push_back(static_cast<char>(HexValue(address[i + 1]) * 16 + HexValue(address[i + 2])));
        i += 2;
      } else {
        shown.push_back(address[i]);
      }
    }
  } else if (ConsumePrefix(&address, "unix-abstract:")) {
    network = "unix";
    shown = Cat({"@", address});
  } else if (ConsumePrefix(&address, "unix:")) {
    network = "unix";
    shown = std::string(address);
  } else {
    return std::string(text);
  }

  static constexpr std::pair<std::string_view, std::string_view> kConnectErrors[] = {
      {"Connection refused", "connect: connection refused"},
      {"Network is unreachable", "connect: network is unreachable"},
      {"No route to host", "connect: no route to host"},
      {"No such file or directory", "connect: no such file or directory"},
  };
  for (const auto& [library, dialler] : kConnectErrors) {
    if (reason == library) return Cat({"dial ", network, " ", shown, ": ", dialler});
  }
  // The connect deadline passed: before the TCP handshake ended ("Timeout
  // occurred", "connect() timed out"), or before the HTTP/2 handshake did.
  for (std::string_view timeout :
       {"Timeout occurred", "timed out", "Deadline Exceeded", "handshaker shutdown"}) {
    if (reason.find(timeout) != std::string_view::npos) {
      return Cat({"dial ", network, " ", shown, ": i/o timeout"});
    }
  }
  return std::string(text);
}

void LogGrpcDiagnostic(gpr_log_func_args* args) {
  if (!logger::Log.Enabled(logger::Level::kDebug)) return;
  logger::Log.Debug("grpc: ", args->message);
}

void LogProtobufDiagnostic(google::protobuf::LogLevel, const char*, int,
                           const std::string& message) {
  if (!logger::Log.Enabled(logger::Level::kDebug)) return;
  logger::Log.Debug("protobuf: ", message);
}

}  // namespace

std::unique_ptr<IotServiceClient> NewIotServiceClient(
    std::shared_ptr<::grpc::ChannelInterface> channel) {
  return std::make_unique<BufferClient>(std::move(channel));
}

absl::Status DecodeSendMessage(google::protobuf::io::ZeroCopyInputStream* input, size_t size,
                               routesgRPC::SendMessage* message) {
  if (size > static_cast<size_t>(INT_MAX)) {
    return absl::InvalidArgumentError("message too large to decode");
  }
  google::protobuf::io::CodedInputStream in(input);
  // With the end known, `msg` is read into a string reserved at its full
  // length: one copy, no regrowth.
  in.PushLimit(static_cast<int>(size));
  return DecodeFields(in, message);
}

absl::Status DecodeSendMessage(std::string_view bytes, routesgRPC::SendMessage* message) {
  google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  return DecodeSendMessage(&input, bytes.size(), message);
}

::grpc::Status DialErrorStatus(const ::grpc::Status& status) {
  if (status.error_code() != ::grpc::StatusCode::UNAVAILABLE) return status;
  std::optional<std::string> cause = DialCause(status.error_message());
  if (!cause) return status;
  return ::grpc::Status(
      ::grpc::StatusCode::UNAVAILABLE,
      absl::StrCat("connection error: desc = ",
                   logger::QuoteGo(absl::StrCat("transport: Error while dialing: ", *cause))));
}

void RouteLibraryDiagnostics() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(LogGrpcDiagnostic);
    google::protobuf::SetLogHandler(LogProtobufDiagnostic);
  });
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
  // A compressed reply reaches the client as it came, so that it fails
  // instead of being inflated by the library.
  args.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // The buffer service is local: proxy variables meant for other traffic
  // must not divert it.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Flow-control windows are not tuned by bandwidth-delay probes: the
  // buffer service is on this host, and each probe costs a ping, its
  // acknowledgement and a timer wake-up on every reply.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return args;
}

std::shared_ptr<::grpc::Channel> ConnectToBuffer() {
  RouteLibraryDiagnostics();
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
