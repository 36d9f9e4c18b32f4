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
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/datastruct.h"

namespace gateway::config {

absl::StatusOr<std::string> EncodeJSON(const std::vector<InfluxDataFormat>& points);
absl::StatusOr<std::string> EncodeJSON(const std::vector<MqttDataFormat>& records);
absl::StatusOr<std::string> EncodeJSON(const std::vector<MqttAlarmFormat>& records);

// A data point given by views, for writing one without making an
// InfluxDataFormat first.
struct PointView {
  using Value = std::variant<int64_t, double, std::string_view>;
  using Field = std::pair<std::string_view, Value>;
  std::string_view measurement;
  std::string_view anlage;
  std::string_view datapoint;
  Field fields[2];  // the first field_count, keys in ascending byte order
  size_t field_count = 0;
  int64_t timestamp = 0;
};

// The JSON array of data points written one point at a time: the same bytes
// EncodeJSON gives for the same points.
//
//   PointsWriter out(estimate);
//   for (...) if (absl::Status s = out.Add(point); !s.ok()) ...;
//   std::string json = std::move(out).Finish();
class PointsWriter {
 public:
  // `estimate`: the bytes expected in all; the buffer grows beyond it.
  explicit PointsWriter(size_t estimate);
  // Fails as EncodeJSON does on a double that is not finite; the point is
  // then left out.
  absl::Status Add(const PointView& point);
  size_t count() const { return count_; }
  std::string Finish() &&;

 private:
  std::string out_;
  size_t used_ = 0;
  size_t count_ = 0;
};

// One JSON string, quoted and escaped as above.
std::string EncodeJSONString(std::string_view text);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_JSON_ENCODE_H_
