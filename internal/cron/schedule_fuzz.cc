// Any text as a schedule expression: parsing never crashes, an accepted
// expression's activations move strictly forward, on whole seconds, and the
// local time of the C library agrees with the zone database: under TZ set
// to Europe/Berlin and to the POSIX rule of the same clock changes
// ("CET-1CEST,M3.5.0,M10.5.0/3"), an expression gives the same activations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/cron/schedule.h"

namespace {

// Up to three activations from just before the spring and autumn clock
// changes of 2026; empty when the text is rejected.
std::vector<absl::Time> Activations(std::string_view text, const char* tz) {
  ::setenv("TZ", tz, 1);
  absl::StatusOr<gateway::cron::Schedule> schedule = gateway::cron::Parse(text);
  std::vector<absl::Time> out;
  if (!schedule.ok()) return out;
  for (const int64_t start : {int64_t{1774746000500}, int64_t{1792890000500}}) {  // 29 March, 25 October 01:00:00.5 UTC
    absl::Time t = absl::FromUnixMillis(start);
    for (int i = 0; i < 3; ++i) {
      std::optional<absl::Time> next = gateway::cron::Next(*schedule, t);
      if (!next) break;
      if (*next <= t || *next != absl::FromUnixSeconds(absl::ToUnixSeconds(*next))) std::abort();
      out.push_back(*next);
      t = *next;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Activations(text, "Europe/Berlin") != Activations(text, "CET-1CEST,M3.5.0,M10.5.0/3")) std::abort();
  return 0;
}
