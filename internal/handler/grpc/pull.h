// The pull cycle: the daemon's main job.
//
//   std::thread(PullData).detach();   // at start-up, on a thread of its own
//
// PullData opens its own buffer-service channel and broker session (both
// kept for the life of the process), and unless DataTopic is empty logs
// "Start pulling data: <PullRate>" and schedules the pull job under the
// PullRate expression; a rejected expression leaves the process without a
// job and is not reported. Connection failures are fatal (the process ends
// with status 1), as ConnectToBuffer and BuildMQTTConn say.
//
// Each activation runs the pull job on a thread of its own: "Pull data" at
// debug level, then one sendDbDataToMQTT run. A run asks the buffer service
// for up to 500 records without a deadline; on failure it logs
// "Error getting data: <rpc error>" and ends. Otherwise it decodes the
// reply (decoding problems are not reported) and hands the data points to
// the publisher: grouped by category when DataTopicTemplate is set (see
// routing.h), else as one batch on DataTopic when there is any. Runs never
// wait for their publications.
//
// Runs may overlap. Since the call has no deadline, a buffer service that
// accepts calls and never answers would pile up one blocked thread per
// activation; so at most kMaxWaitingRuns runs wait at once, and an
// activation beyond that starts no run and logs the warning
// "Skipping pull: <n> earlier pulls are still waiting for the buffer service".
//
// Reads config::GlobalConfig without a lock; it must be set before PullData.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_PULL_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_PULL_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "internal/handler/grpc/buffer.h"
#include "internal/handler/grpc/routing.h"
#include "internal/handler/mqtt/mqtt_handler.h"

namespace gateway::buffer {

// Records asked for by one run.
inline constexpr int64_t kPullAmount = 500;
// Runs that may wait for the buffer service at the same time.
inline constexpr int kMaxWaitingRuns = 8;

void PullData();

// One run over `bufferClient`, publishing through `publisher`.
void sendDbDataToMQTT(Publisher& publisher, int64_t amount, IotServiceClient& bufferClient);
// The same, publishing over `mqtt`'s session.
void sendDbDataToMQTT(const broker::MqttHandler& mqtt, int64_t amount,
                      const std::shared_ptr<IotServiceClient>& bufferClient);

// The work of one activation. Run may be called from any number of threads
// at once; each call is one activation.
class PullJob {
 public:
  PullJob(std::shared_ptr<Publisher> publisher, std::shared_ptr<IotServiceClient> bufferClient,
          int max_waiting_runs = kMaxWaitingRuns)
      : publisher_(std::move(publisher)),
        buffer_client_(std::move(bufferClient)),
        max_waiting_runs_(max_waiting_runs) {}

  void Run();

 private:
  const std::shared_ptr<Publisher> publisher_;
  const std::shared_ptr<IotServiceClient> buffer_client_;
  const int max_waiting_runs_;
  std::atomic<int> running_{0};
};

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_PULL_H_
