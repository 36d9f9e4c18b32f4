// parseValue on any text, checked against its own contract: integers and
// doubles read back the same through their JSON text, texts are the input;
// and the memory that takes stays a few times the text's size.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_encode.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/fuzz/peak_memory.h"

namespace {

// The JSON text of `v` as the only field of one data point.
std::string FieldText(const gateway::config::FieldValue& v) {
  gateway::config::InfluxDataFormat p;
  p.Fields.emplace("v", v);
  auto json = gateway::config::EncodeJSON(std::vector{p});
  if (!json.ok()) return "";
  const std::string_view prefix = "\"fields\":{\"v\":";
  const size_t at = json->find(prefix) + prefix.size();
  return json->substr(at, json->find("},\"timestamp\"") - at);
}

// One input through parseValue and back.
void Check(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const gateway::config::FieldValue v = gateway::buffer::parseValue(text);
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (FieldText(v) != std::to_string(*i)) std::abort();
  } else if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) {
      if (gateway::config::EncodeJSON(std::vector{gateway::config::InfluxDataFormat{
              "", {}, {{"v", v}}, 0}}).ok()) {
        std::abort();
      }
      return;
    }
    const std::string json = FieldText(v);
    double back = 0;
    auto [ptr, ec] = std::from_chars(json.data(), json.data() + json.size(), back);
    if (ec != std::errc() || ptr != json.data() + json.size()) std::abort();
    if (back != *d || std::signbit(back) != std::signbit(*d)) std::abort();
  } else if (std::get<std::string>(v) != text) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gateway::fuzz::ResetPeak();
  Check(data, size);
  // The text, its value and copies of it in a data point, and that
  // point's JSON text (six bytes per byte at most) with a copy of the part
  // that holds the value.
  gateway::fuzz::CheckPeak(size, 32, size_t{64} << 10, size_t{1} << 30);
  return 0;
}
