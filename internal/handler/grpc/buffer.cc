/*
 * Turns a GetDataDb request into one unary call on a shared Channel and the reply bytes back into
 * a message; it also picks the service's address and words gRPC errors for the log. The blocking
 * and the asynchronous call encode alike and both end in Read, so they report failures the same
 * way. The blocking one parks its thread on a future that the event loop fulfils, so it needs a
 * thread other than the loop's.
 */
#include "internal/handler/grpc/buffer.h"

#include <future>
#include <iterator>
#include <utility>

#include "absl/strings/str_cat.h"
#include "internal/utils/logger/logger.h"

namespace gateway::buffer {
namespace {

class BufferClient final : public IotServiceClient {
 public:
  explicit BufferClient(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  absl::StatusOr<SendMessage> GetDataDb(const Amount& request) override {
    return Read(BlockingUnaryCall(*channel_, kGetDataDbPath, EncodeAmount(request)));
  }

  void GetDataDbAsync(const Amount& request, ReplyDone done) override {
    channel_->Call(kGetDataDbPath, EncodeAmount(request),
                   [done = std::move(done)](absl::StatusOr<std::string> reply) { done(Read(std::move(reply))); });
  }

 private:
  // A failed call keeps its status unchanged; a reply that arrived but cannot be decoded becomes
  // Internal.
  static absl::StatusOr<SendMessage> Read(absl::StatusOr<std::string> reply) {
    if (!reply.ok()) return reply.status();
    SendMessage message;
    if (absl::Status decoded = DecodeSendMessage(*std::move(reply), &message); !decoded.ok()) {
      return absl::InternalError(absl::StrCat(kUnmarshalError, ": ", decoded.message()));
    }
    return message;
  }

  const std::shared_ptr<Channel> channel_;
};

}  // namespace

std::unique_ptr<IotServiceClient> NewIotServiceClient(std::shared_ptr<Channel> channel) {
  return std::make_unique<BufferClient>(std::move(channel));
}

absl::StatusOr<std::string> BlockingUnaryCall(Channel& channel, std::string path, std::string request) {
  // The reply is delivered on the loop thread, so waiting for it there would never end; the call
  // is refused before anything is started.
  if (loop::ProcessLoop().InLoopThread()) {
    return absl::InternalError("a blocking call on the event loop's thread");
  }
  std::promise<absl::StatusOr<std::string>> result;
  std::future<absl::StatusOr<std::string>> future = result.get_future();
  channel.Call(std::move(path), std::move(request),
               [&result](absl::StatusOr<std::string> reply) { result.set_value(std::move(reply)); });
  return future.get();
}

std::string BufferAddress(const config::MQTTConfig* config) {
  if (config != nullptr && !config->GrpcUrls.empty() && !config->GrpcUrls.front().empty()) {
    return config->GrpcUrls.front();
  }
  return kDefaultBufferAddress;
}

std::shared_ptr<Channel> ConnectToBuffer(ChannelOptions options) {
  const std::string addr = BufferAddress(config::GlobalConfig);
  absl::StatusOr<Target> target = ParseTarget(addr);
  // Fatalf ends the process, so target is dereferenced below only when the address was parsed.
  if (!target.ok()) {
    logger::Log.Fatalf("Error connecting to Buffer-Service: adress: %s err: %s ", addr, target.status());
  }
  std::shared_ptr<Channel> channel = Channel::Create(*std::move(target), std::move(options));
  logger::Log.Infof("Buffer connected: %s", addr);
  return channel;
}

std::string StatusCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument",
      "DeadlineExceeded", "NotFound",  "AlreadyExists",    "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",     "Unavailable",      "DataLoss",
      "Unauthenticated"};
  // The table is indexed by the code, so its order is fixed: 5 gives NotFound, 16 the last name,
  // and 17 falls through to Code(17).
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return absl::StrCat("Code(", code, ")");
}

std::string RpcErrorText(const absl::Status& status) {
  // raw_code keeps a value outside the known set, such as 42, where code() would give kUnknown.
  return absl::StrCat("rpc error: code = ", StatusCodeName(status.raw_code()),
                      " desc = ", status.message());
}

}  // namespace gateway::buffer
