#include "internal/handler/grpc/batch_json.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "config/json_encode.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/payload.h"
#include "internal/handler/grpc/routing.h"

namespace gateway::buffer {

std::optional<std::vector<JsonBatch>> EncodeReplyJson(std::string_view msg, const config::MQTTConfig& cfg) {
  // About the size of the reply: a point's JSON takes a few bytes more than
  // its record's, less the fields that are not published.
  const size_t estimate = msg.size() + msg.size() / 4 + 64;
  // Room made up front for each category: a quarter of the estimate, but
  // no more than twice the estimate in all; a category beyond that starts
  // small and grows with its points. (A quarter for each of hundreds of
  // categories would take memory with the square of the reply's size.)
  size_t room_left = 2 * estimate;
  std::vector<std::pair<std::string, config::PointsWriter>> groups;
  // Keyed by views into the reply (or its undone escapes), which hold
  // until ForEachJsonRecord returns.
  std::unordered_map<std::string_view, size_t> index;
  std::string scratch;
  bool written = true;
  const bool by_category = !cfg.DataTopicTemplate.empty();
  const bool read = ForEachJsonRecord(msg, [&](const RecordView& record) {
    size_t group = 0;
    if (by_category) {
      const std::string_view key = record.Category.empty() ? std::string_view("default") : record.Category;
      auto [it, added] = index.try_emplace(key, groups.size());
      if (added) {
        const size_t room = std::min(estimate / 4, room_left);
        room_left -= room;
        groups.emplace_back(std::string(key), config::PointsWriter(room));
      }
      group = it->second;
    } else if (groups.empty()) {
      groups.emplace_back(cfg.DataTopic, config::PointsWriter(estimate));
    }
    written &= groups[group].second.Add(ConvertToPointView(record, cfg.Plant, scratch)).ok();
  });
  // A point the writer refuses cannot come from a converted record; should
  // one, the general path reports it as it does for every batch.
  if (!read || !written) return std::nullopt;
  std::vector<JsonBatch> batches;
  batches.reserve(groups.size());
  for (auto& [key, writer] : groups) {
    JsonBatch& batch = batches.emplace_back();
    batch.topic = by_category ? buildTopicFromTemplate(cfg.DataTopicTemplate, key) : std::move(key);
    batch.count = static_cast<int64_t>(writer.count());
    batch.json = std::move(writer).Finish();
  }
  return batches;
}

}  // namespace gateway::buffer
