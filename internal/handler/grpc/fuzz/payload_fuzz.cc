// Any bytes through the whole road of a batch: decode, convert, encode.
// Nothing may crash, and encoding never fails, since values that read as
// NaN or an infinity travel as text.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/json_encode.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const gateway::config::MQTTConfig* config = [] {
    auto* c = new gateway::config::MQTTConfig;
    c->Plant = "P1";
    gateway::config::GlobalConfig = c;
    return c;
  }();
  (void)config;
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  std::vector<gateway::config::Data> records = gateway::buffer::DecodePayload(msg);
  std::vector<gateway::config::InfluxDataFormat> points;
  points.reserve(records.size());
  for (const auto& r : records) points.push_back(gateway::buffer::convertToInfluxFormat(r));
  if (!gateway::config::EncodeJSON(points).ok()) std::abort();
  return 0;
}
