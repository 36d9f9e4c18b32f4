/*
 * Splits a batch of records by category, converts each record to a data point and starts one
 * publication per category on a topic made from the configured template. The grouping code knows
 * only the Publisher interface; HandlerPublisher forwards to the MQTT session and passes no
 * completion callback. Template and plant come from config::GlobalConfig at call time and count as
 * empty text when no configuration is set.
 */
#include "internal/handler/grpc/routing.h"

#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_replace.h"
#include "config/config.h"
#include "internal/handler/grpc/convert.h"
#include "internal/utils/logger/logger.h"

namespace gateway::buffer {

void HandlerPublisher::Publish(std::vector<config::InfluxDataFormat> points, std::string topic,
                               std::shared_ptr<logger::LineBudget> budget) {
  // Nobody waits for it: the session reports its outcome on the loop.
  mqtt_.PublishAsync(broker::Payload(std::move(points)), topic, std::move(budget), nullptr);
}

void HandlerPublisher::PublishJson(std::string json, int64_t count, std::string topic,
                                   std::shared_ptr<logger::LineBudget> budget) {
  // The count travels beside the text because the JSON string does not tell its number of points
  // without being parsed.
  broker::EncodedPoints points{std::make_shared<const std::string>(std::move(json)), count};
  mqtt_.PublishAsync(broker::Payload(std::move(points)), topic, std::move(budget), nullptr);
}

bool HandlerPublisher::Connected() const { return mqtt_.ReadyForBatch(); }

void sendDataByCategory(Publisher& publisher, const std::vector<config::Data>& dataArray,
                        const std::shared_ptr<logger::LineBudget>& budget) {
  // The vector keeps groups in the order of their first record, which a hash map would lose; the
  // map only finds a group's position. Positions stay valid when the vector grows, while pointers
  // to its elements would not.
  std::vector<std::pair<std::string, std::vector<config::InfluxDataFormat>>> groups;
  absl::flat_hash_map<std::string, size_t> index;
  for (const config::Data& record : dataArray) {
    const std::string key = record.Category.empty() ? "default" : record.Category;
    // For a new key the stored value is the position the group is about to take, so this must run
    // before emplace_back. For a known key the argument is ignored and the earlier position comes
    // back.
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.emplace_back(key, std::vector<config::InfluxDataFormat>{});
    convertToInfluxFormat(record, groups[it->second].second.emplace_back());
  }
  const std::string template_text =
      config::GlobalConfig != nullptr ? config::GlobalConfig->DataTopicTemplate : std::string();
  for (auto& [key, points] : groups) {
    std::string topic = buildTopicFromTemplate(template_text, key);
    // Size and topic are logged first, since the next statement moves both away.
    logger::Log.Debugf("Sending %d items to topic: %s", static_cast<int64_t>(points.size()), topic);
    publisher.Publish(std::move(points), std::move(topic), budget);
  }
}

void sendDataByCategory(const broker::MqttHandler& mqtt, const std::vector<config::Data>& dataArray,
                        const std::shared_ptr<IotServiceClient>& bufferClient) {
  HandlerPublisher publisher(mqtt, bufferClient);
  sendDataByCategory(publisher, dataArray);
}

std::string buildTopicFromTemplate(const std::string& template_text, const std::string& category) {
  const std::string plant = config::GlobalConfig != nullptr ? config::GlobalConfig->Plant : std::string();
  const std::string with_category = absl::StrReplaceAll(template_text, {{"{category}", category}});
  return absl::StrReplaceAll(with_category, {{"{plant}", plant}});
}

}  // namespace gateway::buffer
