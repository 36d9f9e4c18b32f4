// What SendMessageToMQTT publishes, and the pure rules around a publication.
//
//   Payload data = std::vector<config::InfluxDataFormat>{...};
//   absl::StatusOr<std::string> json = EncodePayload(data);
//   PayloadSummary s = Summarize(data);        // count and "data"/"alarm"
//   int qos = PublishQoS(config.QoS);          // low 8 bits; not 0..2 -> 1
//   absl::Status ok = CheckTopicName(topic);   // no wildcard, control, bad UTF-8
//
// Pure functions; thread-safe.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_PAYLOAD_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_PAYLOAD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/datastruct.h"

namespace gateway::broker {

// A value of a kind the publisher does not know, given as its JSON text,
// which is published as it is.
struct RawJSON {
  std::string text;
};

// Data points already written as their JSON array (as EncodeJSON writes
// them), `count` of them; shared, so that the publication keeps this one
// copy.
struct EncodedPoints {
  std::shared_ptr<const std::string> json;
  int64_t count = 0;
};

// The six kinds the publisher tells apart. std::monostate is "absent".
using Payload = std::variant<std::monostate, std::vector<config::InfluxDataFormat>,
                             std::vector<config::MqttDataFormat>,
                             std::vector<config::MqttAlarmFormat>, RawJSON, EncodedPoints>;

inline bool IsAbsent(const Payload& data) {
  return std::holds_alternative<std::monostate>(data);
}

// The JSON text of `data` (not absent). Fails as the record encoder does,
// e.g. "json: unsupported value: NaN".
absl::StatusOr<std::string> EncodePayload(const Payload& data);

struct PayloadSummary {
  int64_t count;
  std::string_view message_type;  // "data" or "alarm"
};
PayloadSummary Summarize(const Payload& data);

// The lowest 8 bits of `qos` as an unsigned number; 0, 1, 2 as they are,
// anything else 1. So 256 gives 0 and -1 gives 1.
int PublishQoS(int64_t qos);

// A PUBLISH topic name must hold no "+", "#" or NUL, no control character
// (U+0001..U+001F, U+007F..U+009F) and no non-character (U+FDD0..U+FDEF,
// U+xFFFE and U+xFFFF in every plane), be valid UTF-8 and fit in 65535
// bytes; a broker may close the whole session on a bad one. The error says
// why, e.g. "invalid topic name: it holds the wildcard '+'" or "invalid
// topic name: it holds the control character U+0009".
absl::Status CheckTopicName(std::string_view topic);

// The first 100 bytes of `json`, cut at a byte boundary.
std::string_view Sample(std::string_view json);

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_PAYLOAD_H_
