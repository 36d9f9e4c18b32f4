// A reply's records written straight as the JSON the broker gets, for the
// compact JSON replies the fast reader takes: no record or data point is
// made on the way, only views into the reply.
//
//   std::optional<std::vector<JsonBatch>> batches = EncodeReplyJson(msg, cfg);
//   if (!batches) ... // DecodePayload, convertToInfluxFormat and EncodeJSON instead
//
// Each batch holds exactly the bytes EncodeJSON gives for the same records
// decoded with DecodePayload and converted with convertToInfluxFormat, and
// goes to the topic the pull cycle would publish them to: without
// DataTopicTemplate, one batch for DataTopic; with it, one batch per
// category ("default" for records without one), in the order each category
// first occurs, to buildTopicFromTemplate's topic. No records give no
// batches.
//
// Pure apart from the configuration it is given; safe from any thread.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_BATCH_JSON_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_BATCH_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace gateway::buffer {

struct JsonBatch {
  std::string topic;
  std::string json;
  int64_t count = 0;  // data points in `json`
};

// Nullopt when the fast reader does not decide `msg`.
std::optional<std::vector<JsonBatch>> EncodeReplyJson(std::string_view msg, const config::MQTTConfig& cfg);

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_BATCH_JSON_H_
