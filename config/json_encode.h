// JSON text of the record kinds in datastruct.h, as published to the broker.
//
// No white space outside strings; one array per list; object members in
// declaration order (InfluxDataFormat fields in ascending byte order of
// their keys); integers in decimal; doubles in the shortest form that reads
// back the same (plain notation from 1e-6 up to 1e21, else exponent form);
// strings escaped with \" \\ \b \f \n \r \t, \u00XX for other controls and
// for < > &, \u2028 \u2029, and \ufffd for bytes that are not valid UTF-8.
// MqttDataFormat and MqttAlarmFormat leave out members that are empty or 0.
//
// A NaN or infinite double fails the whole list with
// "json: unsupported value: NaN" (or +Inf, -Inf). Pure; thread-safe.
#ifndef GATEWAY_CONFIG_JSON_ENCODE_H_
#define GATEWAY_CONFIG_JSON_ENCODE_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "config/datastruct.h"

namespace gateway::config {

absl::StatusOr<std::string> EncodeJSON(const std::vector<InfluxDataFormat>& points);
absl::StatusOr<std::string> EncodeJSON(const std::vector<MqttDataFormat>& records);
absl::StatusOr<std::string> EncodeJSON(const std::vector<MqttAlarmFormat>& records);

// One JSON string, quoted and escaped as above.
std::string EncodeJSONString(std::string_view text);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_JSON_ENCODE_H_
