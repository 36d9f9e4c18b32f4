#include "internal/handler/grpc/pull.h"

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "internal/cron/scheduler.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/payload.h"
#include "internal/utils/logger/logger.h"

namespace gateway::buffer {

using logger::Log;

void sendDbDataToMQTT(Publisher& publisher, int64_t amount, IotServiceClient& bufferClient) {
  ::grpc::ClientContext context;
  routesgRPC::Amount request;
  request.set_amount(amount);
  routesgRPC::SendMessage msgDb;
  const ::grpc::Status status = bufferClient.GetDataDb(&context, request, &msgDb);
  if (!status.ok()) {
    Log.Error("Error getting data: ", RpcErrorText(status));
    return;
  }
  std::vector<config::Data> dataArray = DecodePayload(msgDb.msg());
  const config::MQTTConfig& cfg = *config::GlobalConfig;
  if (!cfg.DataTopicTemplate.empty()) {
    sendDataByCategory(publisher, dataArray);
    return;
  }
  std::vector<config::InfluxDataFormat> influxDataArray;
  influxDataArray.reserve(dataArray.size());
  for (config::Data& data : dataArray) convertToInfluxFormat(std::move(data), influxDataArray.emplace_back());
  if (!influxDataArray.empty()) publisher.Publish(std::move(influxDataArray), cfg.DataTopic);
}

void sendDbDataToMQTT(const broker::MqttHandler& mqtt, int64_t amount,
                      const std::shared_ptr<IotServiceClient>& bufferClient) {
  HandlerPublisher publisher(mqtt, bufferClient);
  sendDbDataToMQTT(publisher, amount, *bufferClient);
}

void PullJob::Run() {
  const int earlier = running_.fetch_add(1);
  if (earlier >= max_waiting_runs_) {
    running_.fetch_sub(1);
    Log.Warnf("Skipping pull: %d earlier pulls are still waiting for the buffer service", earlier);
    return;
  }
  Log.Debug("Pull data");
  sendDbDataToMQTT(*publisher_, kPullAmount, *buffer_client_);
  running_.fetch_sub(1);
}

void PullData() {
  // The scheduler lives as long as the process; it is never stopped.
  auto* scheduler = new cron::Scheduler();

  std::shared_ptr<::grpc::Channel> bufferConn = ConnectToBuffer();
  std::shared_ptr<IotServiceClient> bufferClient = NewIotServiceClient(bufferConn);

  broker::MqttHandler mqtt;
  mqtt.BuildMQTTConn();

  const config::MQTTConfig& cfg = *config::GlobalConfig;
  if (cfg.DataTopic.empty()) return;

  Log.Info("Start pulling data: ", cfg.PullRate);
  auto job = std::make_shared<PullJob>(std::make_shared<HandlerPublisher>(mqtt, bufferClient), bufferClient);
  // A rejected expression leaves the scheduler without a job, silently.
  (void)scheduler->AddJob(cfg.PullRate, [job] { job->Run(); });
  scheduler->Start();
}

}  // namespace gateway::buffer
