// The buffer service stand-in: options, simulated records and the service.
//
// SimulatedBatch builds the JSON array the real buffer service hands out,
// from a fixed set of plant data points (OPC UA node ids, some with a path,
// integer, decimal, boolean and text values, several categories).
//
// SimService answers GetDataDb with a simulated batch, a fixed payload or a
// fixed error, after an optional delay, and writes one line per call to
// standard output. RawReplyService answers it with fixed bytes instead of a
// SendMessage, so that clients meet replies that do not decode. Either may
// compress its replies (gzip or deflate), whether or not the client offered
// to accept that. Both may be called from any of the server's threads.
#ifndef GATEWAY_TOOLS_BUFFER_SIM_SIMULATOR_H_
#define GATEWAY_TOOLS_BUFFER_SIM_SIMULATOR_H_

#include <grpc/compression.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/router/routes.grpc.pb.h"

namespace gateway::buffersim {

struct Options {
  std::string listen = "localhost:50100";
  int64_t records = 20;                  // records per call, at most `amount`
  std::optional<std::string> payload;    // sent verbatim as msg
  int64_t payload_records = 0;           // elements of payload, for the call line
  std::optional<::grpc::StatusCode> status;
  absl::Duration delay = absl::ZeroDuration();
  std::optional<std::string> reply;      // raw reply bytes, sent as the message
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
};

// Parses the command line (argv[0] excluded): --listen ADDR, --records N,
// --payload FILE (read here), --status CODE_NAME, --delay-ms MS,
// --reply FILE (read here; not with --payload, --status or --delay-ms),
// --compress gzip|deflate, each also as --name=value.
absl::StatusOr<Options> ParseOptions(const std::vector<std::string>& args);

// "Unavailable", "UNAVAILABLE", "unavailable", "14": the code; case and
// underscores are ignored.
std::optional<::grpc::StatusCode> ParseStatusCode(std::string name);

// A JSON array of `count` records (none when count <= 0), numbered from
// `first`, with millisecond timestamps counting up from `now_ms`.
std::string SimulatedBatch(int64_t count, int64_t first, int64_t now_ms);

class SimService final : public routesgRPC::iotService::Service {
 public:
  explicit SimService(Options options) : options_(std::move(options)) {}

  ::grpc::Status GetDataDb(::grpc::ServerContext* context, const routesgRPC::Amount* request,
                           routesgRPC::SendMessage* reply) override;
  ::grpc::Status SendData(::grpc::ServerContext* context, const routesgRPC::SendMessage* request,
                          google::protobuf::Empty* reply) override;
  ::grpc::Status GetAlarmDataDb(::grpc::ServerContext* context,
                                const google::protobuf::Empty* request,
                                routesgRPC::SendMessage* reply) override;

  // Wakes delayed calls; they end with UNAVAILABLE. Called once at shutdown.
  void Stop();

 private:
  const Options options_;
  std::atomic<int64_t> sequence_{0};
  absl::Mutex mu_;
  absl::CondVar stopped_cv_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

class RawReplyService final
    : public routesgRPC::iotService::WithRawCallbackMethod_GetDataDb<
          routesgRPC::iotService::Service> {
 public:
  explicit RawReplyService(Options options) : options_(std::move(options)) {}

  ::grpc::ServerUnaryReactor* GetDataDb(::grpc::CallbackServerContext* context,
                                        const ::grpc::ByteBuffer* request,
                                        ::grpc::ByteBuffer* reply) override;

 private:
  const Options options_;
};

// Writes `line` and a line feed to standard output and flushes, as one write.
void PrintLine(const std::string& line);

}  // namespace gateway::buffersim

#endif  // GATEWAY_TOOLS_BUFFER_SIM_SIMULATOR_H_
