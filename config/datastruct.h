// Record kinds that travel from the buffer service to the broker.
//
//   Data               one buffered record, as decoded from a payload
//   InfluxDataFormat   one published data point (with InfluxTags)
//   MqttDataFormat,
//   MqttAlarmFormat    further kinds the publisher recognises
//
// Plain data. Their JSON encoders are declared in json_encode.h.
#ifndef GATEWAY_CONFIG_DATASTRUCT_H_
#define GATEWAY_CONFIG_DATASTRUCT_H_

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace gateway::config {

struct Data {
  std::string NodeId;
  std::string Value;
  std::string MongoId;
  int64_t Timestamp = 0;
  std::string Path;
  std::string Category;
};

// A field value: an integer, a double or a text.
using FieldValue = std::variant<int64_t, double, std::string>;

struct InfluxTags {
  std::string Anlage;
  std::string Datapoint;
};

struct InfluxDataFormat {
  std::string Measurement;
  InfluxTags Tags;
  // Keys in ascending byte order, which is also their JSON order.
  std::map<std::string, FieldValue> Fields;
  int64_t Timestamp = 0;
};

struct MqttDataFormat {
  std::string Value;
  std::string MongoId;
  std::string Datapoint;
  int64_t Timestamp = 0;
};

struct MqttAlarmFormat {
  std::string GatewayUID;
  int64_t AlarmClassID = 0;
  std::string AlarmClassName;
  int64_t RaiseTime = 0;
  std::vector<std::string> EventText;
  std::vector<std::string> StateText;
};

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_DATASTRUCT_H_
