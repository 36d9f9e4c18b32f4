// Grouping a batch by record category and publishing each group on a topic
// built from the DataTopicTemplate setting.
//
//   sendDataByCategory(mqtt, dataArray, bufferClient);
//   std::string topic = buildTopicFromTemplate("plants/{plant}/{category}", "temp");
//
// Records with an empty Category go to the group "default"; keys compare
// exactly (letter case counts). Within a group the data points keep the
// batch's order. For each group, in the order of its first record, the
// debug line "Sending %d items to topic: %s" is logged on logger::Log and
// one publication is started without waiting for it.
//
// Reads config::GlobalConfig (DataTopicTemplate, Plant) without a lock; it
// must be set before the first call. Safe to call from any thread.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_ROUTING_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_ROUTING_H_

#include <memory>
#include <string>
#include <vector>

#include "config/datastruct.h"
#include "internal/handler/grpc/buffer.h"
#include "internal/handler/mqtt/mqtt_handler.h"
#include "internal/utils/logger/line_budget.h"

namespace gateway::buffer {

// Starts the publication of one batch on one topic and returns without
// waiting for it. Abstract so that tests can capture publications instead
// of going through a broker.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // May be called from several threads at once. Error lines of the
  // publication go through `budget` (the run's; may be null).
  virtual void Publish(std::vector<config::InfluxDataFormat> points, std::string topic,
                       std::shared_ptr<logger::LineBudget> budget) = 0;
  // The same for a batch already written as the JSON array of its `count`
  // data points (count > 0).
  virtual void PublishJson(std::string json, int64_t count, std::string topic,
                           std::shared_ptr<logger::LineBudget> budget) = 0;
  // Whether a new batch would go out now: the broker session is up and
  // has room for it (in-flight window, held bytes).
  virtual bool Connected() const { return true; }
  // Why Connected is false, for the pause line.
  virtual std::string NotReadyReason() const { return "MQTT broker not connected"; }
};

// Publishes through a broker session: every Publish encodes the batch on
// the calling thread and hands it to the session (MqttHandler::PublishAsync),
// which reports its outcome on the event loop; no thread waits for it.
class HandlerPublisher : public Publisher {
 public:
  HandlerPublisher(broker::MqttHandler mqtt, std::shared_ptr<IotServiceClient> bufferClient)
      : mqtt_(std::move(mqtt)), buffer_client_(std::move(bufferClient)) {}
  void Publish(std::vector<config::InfluxDataFormat> points, std::string topic,
               std::shared_ptr<logger::LineBudget> budget) override;
  void PublishJson(std::string json, int64_t count, std::string topic,
                   std::shared_ptr<logger::LineBudget> budget) override;
  bool Connected() const override;
  std::string NotReadyReason() const override { return mqtt_.NotReadyReason(); }

 private:
  const broker::MqttHandler mqtt_;
  const std::shared_ptr<IotServiceClient> buffer_client_;
};

void sendDataByCategory(Publisher& publisher, const std::vector<config::Data>& dataArray,
                        const std::shared_ptr<logger::LineBudget>& budget = nullptr);
void sendDataByCategory(const broker::MqttHandler& mqtt, const std::vector<config::Data>& dataArray,
                        const std::shared_ptr<IotServiceClient>& bufferClient);

// Every "{category}" of `template_text` replaced by `category`, then every
// "{plant}" of the result by the Plant setting (empty without a loaded
// configuration); left to right, inserted text never scanned again.
std::string buildTopicFromTemplate(const std::string& template_text, const std::string& category);

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_ROUTING_H_
