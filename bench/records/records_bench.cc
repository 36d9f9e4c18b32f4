// Run in a Release build (the installed one); the heap is set up as the
// daemon sets it up:
//   records_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// Targets on the reference machine, decode + convert + encode of one batch:
// at most 150 us for the JSON form, at most 1.2 ms for the YAML form.
// BM_BatchJson and BM_BatchYaml go by way of records and points, taking the
// records over; BM_BatchJsonDirect writes the JSON form straight from the
// reader's views, as the pull cycle does; BM_Convert converts from records
// it keeps.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "config/config.h"
#include "config/json_encode.h"
#include "internal/handler/grpc/batch_json.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/payload.h"
#include "internal/utils/heap.h"

namespace gateway::buffer {
namespace {

std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(GATEWAY_BENCH_DATA_DIR) + "/" + name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) std::abort();
  return bytes;
}

const std::string& Json() {
  static const std::string bytes = ReadSample("batch500.json");
  return bytes;
}
const std::string& Yaml() {
  static const std::string bytes = ReadSample("batch500.yaml");
  return bytes;
}

void UseConfig() {
  static config::MQTTConfig cfg = [] {
    config::MQTTConfig c;
    c.Plant = "P1";
    return c;
  }();
  config::GlobalConfig = &cfg;
}

std::vector<config::InfluxDataFormat> Convert(const std::vector<config::Data>& records) {
  std::vector<config::InfluxDataFormat> points;
  points.reserve(records.size());
  for (const auto& r : records) convertToInfluxFormat(r, points.emplace_back());
  return points;
}

// As the pull cycle does it: the records are not needed afterwards.
std::vector<config::InfluxDataFormat> Convert(std::vector<config::Data>&& records) {
  std::vector<config::InfluxDataFormat> points;
  points.reserve(records.size());
  for (auto& r : records) convertToInfluxFormat(std::move(r), points.emplace_back());
  return points;
}

void Batch(benchmark::State& state, const std::string& payload) {
  UseConfig();
  for (auto _ : state) {
    absl::StatusOr<std::string> json = config::EncodeJSON(Convert(DecodePayload(payload)));
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_BatchJson(benchmark::State& state) { Batch(state, Json()); }

// As the pull cycle does it for the JSON form: written straight from the
// reader's views, no records or points made.
void BM_BatchJsonDirect(benchmark::State& state) {
  UseConfig();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeReplyJson(Json(), *config::GlobalConfig));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Json().size()));
}
void BM_BatchYaml(benchmark::State& state) { Batch(state, Yaml()); }

void BM_DecodeJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodePayload(Json()));
}
void BM_DecodeYaml(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodePayload(Yaml()));
}
// The general reader on the JSON form, as when the fast one steps aside.
void BM_DecodeJsonAsYaml(benchmark::State& state) {
  absl::Status ignored;
  for (auto _ : state) benchmark::DoNotOptimize(payload_internal::DecodeYaml(Json(), &ignored));
}

void BM_Convert(benchmark::State& state) {
  UseConfig();
  const std::vector<config::Data> records = DecodePayload(Json());
  for (auto _ : state) benchmark::DoNotOptimize(Convert(records));
}

void BM_Encode(benchmark::State& state) {
  UseConfig();
  const std::vector<config::InfluxDataFormat> points = Convert(DecodePayload(Json()));
  for (auto _ : state) benchmark::DoNotOptimize(config::EncodeJSON(points));
}

BENCHMARK(BM_BatchJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchJsonDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchYaml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeYaml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeJsonAsYaml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace gateway::buffer

int main(int argc, char** argv) {
  gateway::KeepHeapForBatches();  // as the daemon does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
