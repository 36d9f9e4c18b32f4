// The client connection to the local buffer service.
//
//   std::shared_ptr<::grpc::Channel> channel = gateway::buffer::ConnectToBuffer();
//   std::unique_ptr<gateway::buffer::IotServiceClient> client =
//       gateway::buffer::NewIotServiceClient(channel);
//   ::grpc::ClientContext context;        // no deadline
//   routesgRPC::Amount request;
//   request.set_amount(500);
//   routesgRPC::SendMessage reply;
//   ::grpc::Status status = client->GetDataDb(&context, request, &reply);
//   if (!status.ok()) log.Error("Error getting data: ", RpcErrorText(status));
//
// ConnectToBuffer makes a new plaintext channel on every call; creating it
// does no network I/O (the channel starts idle and connects on the first
// call). The channel and the clients made on it may be used from any number
// of threads at once. Calls are fail-fast: while the service cannot be
// reached they fail at once with UNAVAILABLE, and the channel reconnects by
// itself with gRPC's connection backoff (1 s, x1.6, at most 120 s, +-20 %).
// A reply larger than 4 MiB fails with RESOURCE_EXHAUSTED. The channel never
// goes through a proxy, whatever http_proxy, https_proxy or grpc_proxy say:
// the buffer service is local.
//
// GetDataDb of the client made by NewIotServiceClient receives the reply as
// bytes and decodes it with DecodeSendMessage: a reply that does not decode
// fails with INTERNAL "grpc: failed to unmarshal the received message: ..."
// (so does a compressed reply: the channel has no decompressor), and a
// connection failure reads "connection error: desc = \"transport: Error
// while dialing: ...\"" (see DialErrorStatus). The library's own
// diagnostics never reach standard error: ConnectToBuffer routes gRPC's and
// protobuf's log lines to logger::Log at debug level.
//
// Tests replace the client with routesgRPC::MockiotServiceStub from
// "internal/router/routes_mock.grpc.pb.h".
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_BUFFER_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_BUFFER_H_

#include <google/protobuf/io/zero_copy_stream.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "config/config.h"
#include "internal/router/routes.grpc.pb.h"

namespace gateway::buffer {

// The client interface of the buffer-service contract, one method per RPC.
using IotServiceClient = routesgRPC::iotService::StubInterface;

// A client on `channel`; it holds the channel and nothing else, and may be
// used from any number of threads at once. Its blocking GetDataDb decodes
// the reply itself and words failures as the header comment says; the
// other methods, and the asynchronous forms, are the generated stub's.
std::unique_ptr<IotServiceClient> NewIotServiceClient(
    std::shared_ptr<::grpc::ChannelInterface> channel);

// The start of the description of a reply that cannot be decoded.
inline constexpr char kUnmarshalError[] = "grpc: failed to unmarshal the received message";

// Decodes a SendMessage the way proto3 reads it: fields in any order,
// unknown fields (any number, any wire type) skipped, the last of repeated
// occurrences of a field kept, a known field number with an unexpected wire
// type treated as unknown. Fails with InvalidArgument and a reason ("invalid
// wire-format data at byte 3", "field type contains invalid UTF-8") on data
// that is not a valid encoding, and when `type` or `serviceId` is not valid
// UTF-8; `message` then holds what was decoded so far. `input` holds the
// `size` bytes of the message; `msg` is copied once, from the stream
// straight into the message.
absl::Status DecodeSendMessage(google::protobuf::io::ZeroCopyInputStream* input, size_t size,
                               routesgRPC::SendMessage* message);
absl::Status DecodeSendMessage(std::string_view bytes, routesgRPC::SendMessage* message);

// The status of a failed call as the gateway reports it. An UNAVAILABLE
// that the library raised because it could not connect reads
// `connection error: desc = "transport: Error while dialing: <cause>"`, the
// cause written as a dialler words it: "dial tcp 127.0.0.1:29999: connect:
// connection refused", "... connect: network is unreachable", "dial tcp
// 10.0.0.1:50100: i/o timeout", "dial tcp: lookup buffer.invalid: no such
// host", "dial unix /run/b.sock: connect: no such file or directory"; any
// other cause keeps the library's text after "Error while dialing: ".
// Every other status is given back unchanged.
::grpc::Status DialErrorStatus(const ::grpc::Status& status);

// Sends gRPC's and protobuf's own diagnostics to logger::Log at debug level
// instead of standard error. Idempotent; ConnectToBuffer calls it.
void RouteLibraryDiagnostics();

inline constexpr char kDefaultBufferAddress[] = "localhost:50100";
inline constexpr int kMaxReceiveMessageBytes = 4 * 1024 * 1024;

// The first entry of `config.GrpcUrls` when there is one and it is not
// empty, else kDefaultBufferAddress. Later entries are never used.
std::string BufferAddress(const config::MQTTConfig* config);

// Whether `target` can be read as a gRPC target: either as a URI with one
// of the schemes dns, unix, unix-abstract, passthrough, or, failing that,
// as "dns:///" followed by the text. Fails (InvalidArgument, with a
// "parse \"...\": ..." message) on a control character, a malformed percent
// escape, a bad port after an authority host and the like.
absl::Status ValidateTarget(std::string_view target);

// The target handed to the gRPC library for a valid `addr`, so that every
// form resolves as the gateway documents it: texts without one of the four
// schemes are looked up through DNS ("dns:///" + addr), an empty host
// (":50100") means localhost, and "passthrough:" dials the address after
// the scheme as it stands.
std::string ChannelTarget(std::string_view addr);

// Settings of the buffer channel: 4 MiB receive limit, 1 s initial and
// 120 s maximum reconnect backoff, 20 s minimum connect timeout, 30 min idle
// timeout, no keepalive, no compression (and no decompression), no proxy.
::grpc::ChannelArguments BufferChannelArguments();

// Makes the channel for BufferAddress(config::GlobalConfig) and logs
// "Buffer connected: <addr>" on logger::Log. When the address is not a
// valid target it logs the fatal "Error connecting to Buffer-Service: ..."
// line and the process ends with status 1.
std::shared_ptr<::grpc::Channel> ConnectToBuffer();

// "OK", "Canceled", ..., "Unauthenticated"; "Code(<n>)" for other values.
std::string StatusCodeName(::grpc::StatusCode code);

// "rpc error: code = <name> desc = <message>".
std::string RpcErrorText(const ::grpc::Status& status);

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_BUFFER_H_
