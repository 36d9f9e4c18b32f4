// parseValue on any text, checked against its own contract: integers and
// doubles read back the same through their JSON text, texts are the input.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_encode.h"
#include "internal/handler/grpc/convert.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
      return 0;
    }
    const std::string json = FieldText(v);
    double back = 0;
    auto [ptr, ec] = std::from_chars(json.data(), json.data() + json.size(), back);
    if (ec != std::errc() || ptr != json.data() + json.size()) std::abort();
    if (back != *d || std::signbit(back) != std::signbit(*d)) std::abort();
  } else if (std::get<std::string>(v) != text) {
    std::abort();
  }
  return 0;
}
