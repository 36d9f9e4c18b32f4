// What the two payload readers (payload_yaml.cc, payload_json.cc) share:
// the payload keys, how a record is made from its texts, the UTF-8
// sequence check, the nesting bound, and the bound on what one payload may
// decode to. Internal to payload decoding.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_COMMON_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/datastruct.h"

namespace gateway::buffer::payload_internal {

// The payload keys, in the order of the Data fields.
enum Field { kNodeId, kValue, kMongoId, kTimestamp, kPath, kCategory, kFieldCount };

// The Field a key names, or -1. Keys are compared as two overlapping
// words of four or eight bytes.
inline int FieldOf(std::string_view key) {
  const size_t n = key.size();
  if (n < 4 || n > 9) return -1;
  auto load32 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  auto load64 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  auto is = [&]<size_t N>(const char (&name)[N]) {
    static_assert(N - 1 >= 4 && N - 1 <= 9);
    constexpr size_t kLast = N - 1 > 8 ? N - 1 - 8 : N - 1 - 4;
    if constexpr (N - 1 > 8) {
      return load64(key.data()) == load64(name) && load64(key.data() + kLast) == load64(name + kLast);
    } else {
      return load32(key.data()) == load32(name) && load32(key.data() + kLast) == load32(name + kLast);
    }
  };
  switch (n) {
    case 4: return is("path") ? kPath : -1;
    case 5: return is("value") ? kValue : -1;
    case 6: return is("nodeid") ? kNodeId : -1;
    case 7: return is("mongoid") ? kMongoId : -1;
    case 8: return is("category") ? kCategory : -1;
    default: return is("timestamp") ? kTimestamp : -1;
  }
}

// Adds the record of `texts` (kTimestamp's unused) and `timestamp` to
// `records`, each text copied once.
inline void AddRecord(std::vector<config::Data>& records, const std::string_view (&texts)[kFieldCount],
                      int64_t timestamp) {
  config::Data& d = records.emplace_back();
  auto set = [](std::string& field, std::string_view text) {
    if (!text.empty()) field.assign(text.data(), text.size());
  };
  set(d.NodeId, texts[kNodeId]);
  set(d.Value, texts[kValue]);
  set(d.MongoId, texts[kMongoId]);
  d.Timestamp = timestamp;
  set(d.Path, texts[kPath]);
  set(d.Category, texts[kCategory]);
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

// Length of the well-formed UTF-8 sequence that starts with the non-ASCII
// byte p[0], of the `left` bytes at p, or 0 when there is none there
// (overlong forms, surrogates and values above U+10FFFF are not well
// formed).
inline size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace gateway::buffer::payload_internal

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_COMMON_H_
