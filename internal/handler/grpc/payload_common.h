// What the two payload readers (payload_yaml.cc, payload_json.cc) share:
// the payload keys, the nesting bound, and the bound on what one payload
// may decode to. Internal to payload decoding.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_COMMON_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/datastruct.h"

namespace gateway::buffer::payload_internal {

// The payload keys, in the order of the Data fields.
enum Field { kNodeId, kValue, kMongoId, kTimestamp, kPath, kCategory, kFieldCount };

// The Field a key names, or -1.
inline int FieldOf(std::string_view key) {
  switch (key.size()) {
    case 4:
      if (key == "path") return kPath;
      break;
    case 5:
      if (key == "value") return kValue;
      break;
    case 6:
      if (key == "nodeid") return kNodeId;
      break;
    case 7:
      if (key == "mongoid") return kMongoId;
      break;
    case 8:
      if (key == "category") return kCategory;
      break;
    case 9:
      if (key == "timestamp") return kTimestamp;
      break;
  }
  return -1;
}

// The text member for `field`; nullptr for kTimestamp.
inline std::string* TextField(config::Data& d, int field) {
  switch (field) {
    case kNodeId: return &d.NodeId;
    case kValue: return &d.Value;
    case kMongoId: return &d.MongoId;
    case kPath: return &d.Path;
    case kCategory: return &d.Category;
  }
  return nullptr;
}

// Collections nested deeper than this are not read: each counts as a null
// node where it stands, and anchors inside it are unknown. Records and
// their fields sit at depths 1 to 3. libyaml's scanner spends time
// proportional to the flow nesting depth on every token, so the bound also
// keeps the time per byte constant.
constexpr size_t kMaxDepth = 100;

// What the records of one payload may take, counted as the bytes of their
// texts plus kRecordCost for each record: 64 times the payload's size plus
// 1 MiB, and never more than kMaxDecodedSize. Beyond it the payload gives
// no records (aliases of a long scalar repeated, or hundreds of thousands
// of tiny records). The absolute cap keeps every batch's JSON text far
// below MQTT's 256 MiB packet limit: a text byte takes at most 6 bytes of
// JSON, and value and path are written twice each.
constexpr size_t kMaxDecodedSize = size_t{16} << 20;
constexpr size_t kRecordCost = sizeof(config::Data);

constexpr size_t DecodedBudget(size_t payload_size) {
  constexpr size_t kSlack = size_t{1} << 20;
  if (payload_size >= (kMaxDecodedSize - kSlack) / 64) return kMaxDecodedSize;
  return 64 * payload_size + kSlack;
}

// Larger payloads are refused whole; node offsets are 32 bits wide. The
// buffer service's replies are limited to a few MiB long before this.
constexpr size_t kMaxPayloadSize = size_t{1} << 30;

constexpr double kTwo63 = 9223372036854775808.0;

// `v` cut toward zero, or 0 when that does not fit in 64 bits (and for NaN).
inline int64_t TruncateToInt64(double v) {
  if (!(v >= -kTwo63 && v < kTwo63)) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace gateway::buffer::payload_internal

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_COMMON_H_
