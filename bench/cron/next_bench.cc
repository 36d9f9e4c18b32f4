// Cost of computing the next activation for typical expressions, from a
// reference that moves on by each result (as the scheduler does).
#include <optional>

#include "benchmark/benchmark.h"
#include "internal/cron/schedule.h"

namespace gateway::cron {
namespace {

void BM_Next(benchmark::State& state, const char* expr) {
  const Schedule schedule = *Parse(expr);
  const absl::Time start = absl::FromCivil(absl::CivilSecond(2026, 3, 28, 23, 0, 0), absl::UTCTimeZone());
  absl::Time t = start;
  for (auto _ : state) {
    std::optional<absl::Time> next = Next(schedule, t);
    benchmark::DoNotOptimize(next);
    t = next ? *next : start;
  }
}

BENCHMARK_CAPTURE(BM_Next, default_every_5s, "*/5 * * * * *");
BENCHMARK_CAPTURE(BM_Next, berlin_nightly, "TZ=Europe/Berlin 0 30 2 * * *");
BENCHMARK_CAPTURE(BM_Next, weekdays_business_hours, "0 */15 8-17 * * mon-fri");
BENCHMARK_CAPTURE(BM_Next, every_90s, "@every 90s");
BENCHMARK_CAPTURE(BM_Next, never_30_february, "TZ=UTC 0 0 0 30 2 *");

}  // namespace
}  // namespace gateway::cron
