#include "internal/handler/grpc/pull.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "config/config.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/worker_pool.h"
#include "internal/loop/loop.h"
#include "internal/handler/grpc/batch_json.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/payload.h"
#include "internal/utils/logger/line_budget.h"
#include "internal/utils/logger/logger.h"
#include "internal/utils/systemd/notify.h"

namespace gateway::buffer {

using logger::Log;

namespace {

// The bytes of replies being decoded at once, process-wide.
class DecodingBudget {
 public:
  // Waits until `cost` fits beside the decodes under way; a cost above the
  // whole bound waits until nothing else decodes.
  size_t Take(size_t cost) {
    absl::MutexLock lock(&mu_);
    while (used_ != 0 && used_ + cost > kMaxDecodingBytes) freed_.Wait(&mu_);
    used_ += cost;
    return cost;
  }
  // Takes `cost` when it fits now; never waits.
  bool TryTake(size_t cost) {
    absl::MutexLock lock(&mu_);
    if (used_ != 0 && used_ + cost > kMaxDecodingBytes) return false;
    used_ += cost;
    return true;
  }
  void Give(size_t cost) {
    absl::MutexLock lock(&mu_);
    used_ -= cost;
    freed_.SignalAll();
  }

 private:
  absl::Mutex mu_;
  absl::CondVar freed_;
  size_t used_ ABSL_GUARDED_BY(mu_) = 0;
};

DecodingBudget& Decoding() {
  static DecodingBudget* const budget = new DecodingBudget();
  return *budget;
}

// What a run keeps until the last of its publications is done: the cap on
// its lines, and its share of the decoding budget, since its records live
// on as data points in those publications.
struct RunHold {
  explicit RunHold(size_t cost) : cost(cost) {}
  ~RunHold() { Decoding().Give(cost); }
  const size_t cost;
  logger::LineBudget lines;
};

// Calls `end` when it goes: when the run's reply has been handed over to
// the publisher, or dropped.
struct RunEnd {
  explicit RunEnd(std::function<void()> f) : end(std::move(f)) {}
  ~RunEnd() {
    if (end) end();
  }
  std::function<void()> end;
};

// Decodes `msg`, whose `cost` in the decoding budget has been taken, and
// hands its points to `publisher`.
void DecodeAndPublish(Publisher& publisher, std::string msg, size_t cost) {
  // Shared with the run's publications: summarises cut lines, and gives
  // the decoding budget back, when the last of them is done.
  auto hold = std::make_shared<RunHold>(cost);
  const config::MQTTConfig& cfg = *config::GlobalConfig;
  // Compact JSON, the buffer service's form, is written straight as the
  // published batches; anything else is decoded into records first.
  if (std::optional<std::vector<JsonBatch>> batches = EncodeReplyJson(msg, cfg)) {
    std::string().swap(msg);
    std::shared_ptr<logger::LineBudget> budget(hold, &hold->lines);
    for (JsonBatch& batch : *batches) {
      if (!cfg.DataTopicTemplate.empty()) Log.Debugf("Sending %d items to topic: %s", batch.count, batch.topic);
      publisher.PublishJson(std::move(batch.json), batch.count, std::move(batch.topic), budget);
    }
    return;
  }
  std::vector<config::Data> dataArray;
  {
    absl::Status decoded;
    dataArray = DecodePayload(msg, &decoded);
    std::string().swap(msg);
    if (decoded.code() == absl::StatusCode::kResourceExhausted) {
      // The one decoding problem that is reported: a valid reply that is
      // merely too large must not vanish without a word.
      Log.Error("Error decoding data: ", std::string(decoded.message()), "; nothing of it is published");
      return;
    }
  }
  std::shared_ptr<logger::LineBudget> budget(hold, &hold->lines);
  if (!cfg.DataTopicTemplate.empty()) {
    sendDataByCategory(publisher, dataArray, budget);
    return;
  }
  std::vector<config::InfluxDataFormat> influxDataArray;
  influxDataArray.reserve(dataArray.size());
  for (config::Data& data : dataArray) convertToInfluxFormat(std::move(data), influxDataArray.emplace_back());
  if (!influxDataArray.empty()) publisher.Publish(std::move(influxDataArray), cfg.DataTopic, std::move(budget));
}

}  // namespace

void PublishReply(std::shared_ptr<Publisher> publisher, absl::StatusOr<SendMessage> reply, const Offload& offload,
                  std::function<void()> handed_over) {
  auto end = std::make_shared<RunEnd>(std::move(handed_over));
  if (!reply.ok()) {
    Log.Error("Error getting data: ", RpcErrorText(reply.status()));
    return;
  }
  std::string msg = std::move(reply->msg);
  const size_t cost = msg.size() * kDecodeExpansion;
  if (!offload) {
    DecodeAndPublish(*publisher, std::move(msg), Decoding().Take(cost));
    return;
  }
  if (msg.size() <= kDecodeInPlaceBytes && Decoding().TryTake(cost)) {
    DecodeAndPublish(*publisher, std::move(msg), cost);
    return;
  }
  offload([publisher = std::move(publisher), msg = std::move(msg), cost, end = std::move(end)]() mutable {
    DecodeAndPublish(*publisher, std::move(msg), Decoding().Take(cost));
    end.reset();
  });
}

void sendDbDataToMQTT(Publisher& publisher, int64_t amount, IotServiceClient& bufferClient) {
  // Not owned: the call ends before this returns.
  PublishReply(std::shared_ptr<Publisher>(std::shared_ptr<void>(), &publisher), bufferClient.GetDataDb(Amount{amount}),
               nullptr, nullptr);
}

void sendDbDataToMQTT(const broker::MqttHandler& mqtt, int64_t amount,
                      const std::shared_ptr<IotServiceClient>& bufferClient) {
  HandlerPublisher publisher(mqtt, bufferClient);
  sendDbDataToMQTT(publisher, amount, *bufferClient);
}

bool PullJob::BrokerReady() {
  if (!publisher_->Connected()) {
    if (!paused_.exchange(true)) {
      const std::string why = publisher_->NotReadyReason();
      Log.Warn("Pulling paused: ", why);
      if (state_listener_) {
        state_listener_(why == "MQTT broker not connected" ? "pulling paused: broker not connected"
                                                            : "pulling paused: " + why);
      }
    }
    return false;
  }
  if (paused_.exchange(false)) {
    Log.Info("Pulling resumed: MQTT broker connected");
    if (state_listener_) state_listener_(pulling_text_);
  }
  return true;
}

void PullJob::Run() {
  if (!BrokerReady()) return;
  bool probe = false;
  const int earlier = running_.fetch_add(1);
  if (earlier >= max_waiting_runs_) {
    running_.fetch_sub(1);
    if (!skipping_.exchange(true)) {
      skipped_since_probe_ = 0;
      Log.Warnf("Skipping pull: %d earlier pulls are still waiting for the buffer service", earlier);
      return;
    }
    if (++skipped_since_probe_ < probe_every_) return;
    skipped_since_probe_ = 0;
    if (probing_.fetch_add(1) >= max_waiting_runs_) {
      probing_.fetch_sub(1);
      return;
    }
    probe = true;
  } else if (skipping_.exchange(false)) {
    Log.Info("Pulls resumed: the buffer service answers again");
  }
  Log.Debug("Pull data");
  buffer_client_->GetDataDbAsync(Amount{kPullAmount}, [this, probe](absl::StatusOr<SendMessage> reply) {
    PublishReply(publisher_, std::move(reply), offload_, [this, probe] {
      if (probe) {
        probing_.fetch_sub(1);
      } else {
        running_.fetch_sub(1);
      }
    });
  });
}

namespace {

// "pulling on schedule "*/5 * * * * *" from localhost:50100 to tarvo/data"
std::string PullingText(const config::MQTTConfig& cfg) {
  const std::string target = cfg.GrpcUrls.empty() ? std::string() : cfg.GrpcUrls.front();
  const std::string& topic = cfg.DataTopicTemplate.empty() ? cfg.DataTopic : cfg.DataTopicTemplate;
  return "pulling on schedule \"" + cfg.PullRate + "\" from " + target + " to " + topic;
}

}  // namespace

void PullData() {
  // The scheduler, the buffer channel and the broker session live as long as
  // the process: they are never stopped, closed or freed, also when no job
  // is scheduled.
  loop::Loop& loop = loop::ProcessLoop();
  auto* scheduler = new cron::Scheduler(&loop::ProcessTime());

  std::shared_ptr<Channel> bufferConn = ConnectToBuffer();
  auto* bufferClient = new std::shared_ptr<IotServiceClient>(NewIotServiceClient(bufferConn));

  auto* mqtt = new broker::MqttHandler();
  mqtt->PublishStatus = true;
  mqtt->BuildMQTTConn();

  const config::MQTTConfig& cfg = *config::GlobalConfig;
  if (const std::optional<absl::Duration> every = systemd::WatchdogInterval()) {
    scheduler->SetHeartbeat(*every, [] { systemd::NotifyWatchdog(); });
  }
  if (cfg.DataTopic.empty()) {
    systemd::NotifyReady("not pulling: the data topic is empty");
    // Only for the supervisor's watchdog; there is no job to run.
    loop.Post([scheduler] { scheduler->Start(); });
    return;
  }

  Log.Info("Start pulling data: ", cfg.PullRate);
  auto job = std::make_shared<PullJob>(std::make_shared<HandlerPublisher>(*mqtt, *bufferClient), *bufferClient);
  const std::string pulling = PullingText(cfg);
  job->OnStateChange(pulling, [](const std::string& state) { systemd::NotifyStatus(state); });
  // Large replies, and those that must wait for the decoding budget, are
  // decoded off the loop.
  auto* decoders = new cron::WorkerPool(kDecodingThreads);
  job->OffloadTo([decoders](std::function<void()> task) { decoders->Submit(std::move(task)); });
  // A rejected expression leaves the scheduler without a job, silently.
  const bool scheduled = scheduler->AddJob(cfg.PullRate, [job] { job->Run(); }).ok();
  loop.Post([scheduler] { scheduler->Start(); });
  systemd::NotifyReady(scheduled ? pulling : "not pulling: the schedule was not accepted");
}

}  // namespace gateway::buffer
