// Stand-in for the record encoder, linked only while the real one is
// missing from the tree. It writes plain objects without escaping rules.
#include <cmath>

#include "absl/strings/str_cat.h"
#include "config/json_encode.h"

namespace gateway::config {
namespace {

std::string Quote(const std::string& s) { return absl::StrCat("\"", s, "\""); }

}  // namespace

// Builds one array for all points; an empty vector gives []. A NaN or infinite field value makes
// the whole call fail, and the text built so far is dropped.
absl::StatusOr<std::string> EncodeJSON(const std::vector<InfluxDataFormat>& points) {
  std::string out = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    const InfluxDataFormat& p = points[i];
    absl::StrAppend(&out, i ? "," : "", "{\"measurement\":", Quote(p.Measurement),
                    ",\"tags\":{\"anlage\":", Quote(p.Tags.Anlage), ",\"datapoint\":",
                    Quote(p.Tags.Datapoint), "},\"fields\":{");
    // Fields are walked without an index, so this flag decides on the comma: none before the first
    // pair, one before each later pair.
    bool first = true;
    for (const auto& [key, value] : p.Fields) {
      absl::StrAppend(&out, first ? "" : ",", Quote(key), ":");
      first = false;
      if (const auto* d = std::get_if<double>(&value)) {
        if (std::isnan(*d)) return absl::InvalidArgumentError("json: unsupported value: NaN");
        if (std::isinf(*d)) {
          return absl::InvalidArgumentError(
              absl::StrCat("json: unsupported value: ", *d > 0 ? "+Inf" : "-Inf"));
        }
        // absl writes a double with up to six significant digits: 0.5 stays 0.5, 1234567.0 becomes
        // 1.23457e+06.
        absl::StrAppend(&out, *d);
      } else if (const auto* n = std::get_if<int64_t>(&value)) {
        absl::StrAppend(&out, *n);
      } else {
        // The last case takes the value as a string; std::get throws if the variant holds another
        // type.
        absl::StrAppend(&out, Quote(std::get<std::string>(value)));
      }
    }
    absl::StrAppend(&out, "},\"timestamp\":", p.Timestamp, "}");
  }
  return out + "]";
}

// Writes only Value of each record: a and b give [{"value":"a"},{"value":"b"}].
absl::StatusOr<std::string> EncodeJSON(const std::vector<MqttDataFormat>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    absl::StrAppend(&out, i ? "," : "", "{\"value\":", Quote(records[i].Value), "}");
  }
  return out + "]";
}

// Writes only GatewayUID of each record; an empty vector gives [], and no input leads to an error
// status.
absl::StatusOr<std::string> EncodeJSON(const std::vector<MqttAlarmFormat>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    absl::StrAppend(&out, i ? "," : "", "{\"gatewayUid\":", Quote(records[i].GatewayUID), "}");
  }
  return out + "]";
}

}  // namespace gateway::config
