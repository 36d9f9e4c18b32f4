// Any bytes through the whole road of a batch: decode, convert, encode.
// Nothing may crash, encoding never fails (values that read as NaN or an
// infinity travel as text), and the memory a batch takes at its peak stays
// within a fixed amount per input byte: aliases, tiny records and escapes
// cannot make a small reply take gigabytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/json_encode.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/fuzz/peak_memory.h"
#include "internal/handler/grpc/payload.h"

namespace {

// A record takes about 600 bytes from its decoding to its JSON text, and
// the smallest takes two bytes of payload ("~,"). The fixed part covers
// the decoder's allowance for small payloads (1 MiB of text, which JSON
// escaping may write six times over, twice). Whatever the payload, the
// decoder's cap of 16 MiB keeps the whole road below kPeakMost: the 16 MiB
// of records, their data points, and a JSON text of at most 12 bytes per
// byte of text.
constexpr size_t kPeakPerInputByte = 1024;
constexpr size_t kPeakFixed = size_t{64} << 20;
constexpr size_t kPeakMost = size_t{320} << 20;

// Decodes, converts and encodes `msg`; everything it made is gone on return.
void Road(std::string_view msg) {
  std::vector<gateway::config::Data> records = gateway::buffer::DecodePayload(msg);
  std::vector<gateway::config::InfluxDataFormat> points;
  points.reserve(records.size());
  for (const auto& r : records) points.push_back(gateway::buffer::convertToInfluxFormat(r));
  if (!gateway::config::EncodeJSON(points).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const gateway::config::MQTTConfig* config = [] {
    auto* c = new gateway::config::MQTTConfig;
    c->Plant = "P1";
    gateway::config::GlobalConfig = c;
    return c;
  }();
  (void)config;
  gateway::fuzz::ResetPeak();
  Road(std::string_view(reinterpret_cast<const char*>(data), size));
  gateway::fuzz::CheckPeak(size, kPeakPerInputByte, kPeakFixed, kPeakMost);
  return 0;
}
