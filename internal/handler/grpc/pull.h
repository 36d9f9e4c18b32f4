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
// Each activation runs the pull job on the event loop: "Pull data" at debug
// level, then one run. A run asks the buffer
// service for up to 500 records without a deadline; on failure it logs
// "Error getting data: <rpc error>" and ends. Otherwise it decodes the
// reply (decoding problems are not reported, but for one: a reply whose
// records would take more than the decoder's bound is dropped with the
// error line "Error decoding data: the reply's <n> records would take more
// than <bound> bytes once decoded; nothing of it is published") and hands the data points to
// the publisher: grouped by category when DataTopicTemplate is set (see
// routing.h), else as one batch on DataTopic when there is any. Runs never
// wait for their publications. Error lines of one kind beyond the first 100
// of a run (its publications included) are summed up in one line.
//
// Nothing is fetched that cannot be published: while the pull cycle's
// broker session is not connected, an activation does not call the buffer
// service, which keeps the records until they can go out. Pausing is logged
// once ("Pulling paused: MQTT broker not connected", or why the session
// cannot take a batch now, e.g. "Pulling paused: MQTT broker has not yet
// acknowledged 10 publications", warning) and so is resuming ("Pulling
// resumed: MQTT broker connected", info).
//
// Runs may overlap, and no thread waits for a call: a run is a chain of
// steps on the loop (the schedule's timer, the call, the decoding of a
// reply of up to kDecodeInPlaceBytes, the hand-over of its publications to
// the broker session); a larger reply is decoded on a worker. Since the
// call has no deadline, a buffer service that accepts calls and never
// answers would pile up one waiting call per activation; so at most
// kMaxWaitingRuns runs wait at once (from the activation until the reply
// has been handed to the publisher). An activation beyond that starts no
// run; the first such logs the warning "Skipping pull: <n> earlier pulls
// are still waiting for the buffer service" and the first activation that
// runs again logs "Pulls resumed: the buffer service answers again"
// (info). While skipping, every kProbeEvery-th activation still runs as a
// probe: a call written onto a connection whose peer host has vanished
// makes TCP give up on it within the channel's user timeout, which fails
// the waiting calls and lets the channel reconnect. A probe that waits
// does not hold up the next one; at most kMaxWaitingRuns probes wait at
// once (only a service that accepts calls and never answers keeps them).
//
// Replies are decoded kMaxDecodingBytes at a time in all, a reply counting
// kDecodeExpansion times its size (what its records and data points take)
// from its decoding until the last of its publications is done: a run
// beyond that waits until earlier ones are done.
//
// Reads config::GlobalConfig without a lock; it must be set before PullData.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_PULL_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_PULL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/handler/grpc/buffer.h"
#include "internal/handler/grpc/routing.h"
#include "internal/handler/mqtt/mqtt_handler.h"

namespace gateway::buffer {

// Records asked for by one run.
inline constexpr int64_t kPullAmount = 500;
// Runs that may wait for the buffer service at the same time.
inline constexpr int kMaxWaitingRuns = 8;
// While that many wait, one activation in this many still runs (a probe).
inline constexpr int kProbeEvery = 5;
// What the replies being decoded at once may take, and what one reply is
// counted as: its size times kDecodeExpansion.
inline constexpr size_t kMaxDecodingBytes = size_t{32} << 20;
inline constexpr size_t kDecodeExpansion = 4;
// Replies up to this size are decoded, converted and encoded where they
// arrive (the loop: about a millisecond of work at most); larger ones on
// one of kDecodingThreads workers.
inline constexpr size_t kDecodeInPlaceBytes = size_t{256} << 10;
inline constexpr size_t kDecodingThreads = 2;

// Runs a task on another thread.
using Offload = std::function<void(std::function<void()>)>;

void PullData();

// What a run does with the outcome of its call: logs the error, or decodes
// the reply and hands its points to `publisher`. With `offload`, a reply
// over kDecodeInPlaceBytes, or one that must wait for the decoding budget,
// is decoded through it, so that the calling thread never waits; without,
// everything happens on the calling thread. `handed_over` (may be empty)
// is called once the reply has been handed over or dropped.
void PublishReply(std::shared_ptr<Publisher> publisher, absl::StatusOr<SendMessage> reply, const Offload& offload,
                  std::function<void()> handed_over);

// One run over `bufferClient`, publishing through `publisher`, on the
// calling thread.
void sendDbDataToMQTT(Publisher& publisher, int64_t amount, IotServiceClient& bufferClient);
// The same, publishing over `mqtt`'s session.
void sendDbDataToMQTT(const broker::MqttHandler& mqtt, int64_t amount,
                      const std::shared_ptr<IotServiceClient>& bufferClient);

// The work of one activation. Run may be called from any number of threads
// at once; each call is one activation.
class PullJob {
 public:
  PullJob(std::shared_ptr<Publisher> publisher, std::shared_ptr<IotServiceClient> bufferClient,
          int max_waiting_runs = kMaxWaitingRuns, int probe_every = kProbeEvery)
      : publisher_(std::move(publisher)),
        buffer_client_(std::move(bufferClient)),
        max_waiting_runs_(max_waiting_runs),
        probe_every_(probe_every) {}

  // Returns once the call has started; what follows comes on the thread
  // the client reports the reply on (see PublishReply). The job must
  // outlive its runs.
  void Run();

  // Where large replies are decoded (see PublishReply). Set before the
  // first Run.
  void OffloadTo(Offload offload) { offload_ = std::move(offload); }

  // Called with a short human-readable state whenever pausing starts or ends
  // ("pulling paused: broker not connected", or the text given here for
  // normal pulling). Set before the first Run.
  void OnStateChange(std::string pulling_text, std::function<void(const std::string&)> listener) {
    pulling_text_ = std::move(pulling_text);
    state_listener_ = std::move(listener);
  }

 private:
  // False (and logs once) while the broker session is down.
  bool BrokerReady();

  const std::shared_ptr<Publisher> publisher_;
  const std::shared_ptr<IotServiceClient> buffer_client_;
  const int max_waiting_runs_;
  const int probe_every_;
  std::atomic<int> running_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> skipping_{false};
  std::atomic<int> probing_{0};
  std::atomic<int> skipped_since_probe_{0};
  std::string pulling_text_;
  std::function<void(const std::string&)> state_listener_;
  Offload offload_;
};

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_PULL_H_
