// The client connection to the local buffer service.
//
//   std::shared_ptr<Channel> channel = gateway::buffer::ConnectToBuffer();
//   std::unique_ptr<gateway::buffer::IotServiceClient> client =
//       gateway::buffer::NewIotServiceClient(channel);
//   absl::StatusOr<SendMessage> reply = client->GetDataDb(Amount{500});  // no deadline
//   if (!reply.ok()) log.Error("Error getting data: ", RpcErrorText(reply.status()));
//
// ConnectToBuffer makes a new plaintext channel on every call; creating it
// does no network I/O (the channel starts idle and connects on the first
// call). The channel's behaviour (fail-fast, backoff, limits, idle close,
// the user timeout for a vanished host, dial error texts) is channel.h's.
//
// GetDataDb of the client made by NewIotServiceClient blocks its caller
// until the call ends; the call itself runs on the event loop. GetDataDbAsync
// returns at once and reads the reply's message on the loop. A reply
// that does not decode fails with Internal "grpc: failed to unmarshal the
// received message: ..." (so does a compressed reply: the channel has no
// decompressor).
//
// Neither gRPC nor protobuf is linked: the two messages are written and
// read by routes_wire.h, the HTTP/2 framing by nghttp2.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_BUFFER_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_BUFFER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/config.h"
#include "internal/handler/grpc/channel.h"
#include "internal/handler/grpc/routes_wire.h"
#include "internal/handler/grpc/target.h"

namespace gateway::buffer {

inline constexpr char kGetDataDbPath[] = "/routesgRPC.iotService/GetDataDb";

// The client interface of the buffer-service contract: of its methods the
// gateway calls GetDataDb alone. Abstract so that tests can fake it.
class IotServiceClient {
 public:
  virtual ~IotServiceClient() = default;
  // Blocks until the call has ended. Any thread but the loop's. No
  // deadline: a service that accepts the call and never answers keeps the
  // caller waiting as long as the connection stands.
  virtual absl::StatusOr<SendMessage> GetDataDb(const Amount& request) = 0;

  using ReplyDone = std::function<void(absl::StatusOr<SendMessage>)>;
  // Starts the call and returns; `done` gets the outcome once. The client
  // of NewIotServiceClient may be called on any thread, the loop's too,
  // and calls `done` on the loop thread. The default makes the blocking
  // call on the calling thread.
  virtual void GetDataDbAsync(const Amount& request, ReplyDone done) { done(GetDataDb(request)); }
};

// A client on `channel`; it holds the channel and nothing else, and may be
// used from any number of threads at once.
std::unique_ptr<IotServiceClient> NewIotServiceClient(std::shared_ptr<Channel> channel);

// One unary call of `path` with the serialized `request`, waiting for the
// reply's bytes. Any thread but the loop's.
absl::StatusOr<std::string> BlockingUnaryCall(Channel& channel, std::string path, std::string request);

inline constexpr char kDefaultBufferAddress[] = "localhost:50100";

// The first entry of `config.GrpcUrls` when there is one and it is not
// empty, else kDefaultBufferAddress. Later entries are never used.
std::string BufferAddress(const config::MQTTConfig* config);

// Makes the channel for BufferAddress(config::GlobalConfig) and logs
// "Buffer connected: <addr>" on logger::Log. When the address cannot be
// read as a target it logs the fatal "Error connecting to Buffer-Service:
// ..." line and the process ends with status 1.
std::shared_ptr<Channel> ConnectToBuffer(ChannelOptions options = {});

// "OK", "Canceled", ..., "Unauthenticated"; "Code(<n>)" for other values.
std::string StatusCodeName(int code);

// "rpc error: code = <name> desc = <message>".
std::string RpcErrorText(const absl::Status& status);

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_BUFFER_H_
