// Turning one buffered record into one published data point.
//
//   config::InfluxDataFormat point = convertToInfluxFormat(record);
//
// The data point's path is the record's Path, or else its NodeId in path
// form ("ns=3;s=\"Line1\".\"Temp\"" gives "/Line1/Temp"); its field key is
// the last piece of that path; its value is the record's Value parsed as an
// integer, a double or kept as text. Tags.Anlage is the Plant setting of
// config::GlobalConfig (empty while no configuration is loaded).
//
// A Value that reads as NaN or an infinity ("NaN", "-Infinity", "inf") is
// published as its original text rather than as a number: such a number has
// no JSON form and would make the whole batch it travels in unpublishable.
//
// Pure apart from reading GlobalConfig; safe to call from any thread.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_CONVERT_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_CONVERT_H_

#include <string>
#include <string_view>

#include "config/datastruct.h"
#include "config/json_encode.h"
#include "internal/handler/grpc/payload.h"

namespace gateway::buffer {

config::InfluxDataFormat convertToInfluxFormat(const config::Data& data);

// The same, written into `point`, a default-constructed one: a batch
// converts straight into its vector.
//
//   convertToInfluxFormat(record, points.emplace_back());
void convertToInfluxFormat(const config::Data& data, config::InfluxDataFormat& point);
// The same, taking over the record's text where it can.
void convertToInfluxFormat(config::Data&& data, config::InfluxDataFormat& point);

// The same point, as views, of a record given as views, with `plant` as
// Tags.Anlage: what EncodeJSON writes for the converted record, PointsWriter
// writes for this. A datapoint made from the node id is written into
// `scratch`, which must outlive the view.
config::PointView ConvertToPointView(const RecordView& record, std::string_view plant, std::string& scratch);

// "ns=2;s=Machine.Motor.Speed" gives "/Machine/Motor/Speed": the part after
// the first ";s=", without '"', with '.' as '/'. Ids without ";s=" are kept.
std::string normalizeNodeId(std::string_view nodeId);

// The last '/'-separated piece of `path` ("" when it ends in '/'), or
// "value" for an empty path.
std::string extractFieldName(std::string_view path);

// The first rule that takes the whole text, nothing trimmed:
//   integer  [+-]?[0-9]+ within the signed 64-bit range;
//   double   decimal ("1.", ".5", "2e3") or hexadecimal ("0x1p-2", exponent
//            required) with single underscores between digits or right after
//            "0x"; [+-]?inf, [+-]?infinity and nan in any letter case.
//            A literal beyond the double range ("1e400") is no double;
//            one below it gives 0 or a subnormal;
//   text     the value unchanged.
config::FieldValue parseValue(std::string_view value);

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_CONVERT_H_
