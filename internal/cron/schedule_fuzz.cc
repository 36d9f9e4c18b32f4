// Any text as a schedule expression: parsing never crashes, and an accepted
// expression's activations move strictly forward, on whole seconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/cron/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<gateway::cron::Schedule> schedule = gateway::cron::Parse(text);
  if (!schedule.ok()) return 0;
  absl::Time t = absl::FromUnixMillis(1774746000500);  // 2026-03-29 01:00:00.5 UTC
  for (int i = 0; i < 3; ++i) {
    std::optional<absl::Time> next = gateway::cron::Next(*schedule, t);
    if (!next) break;
    if (*next <= t || *next != absl::FromUnixSeconds(absl::ToUnixSeconds(*next))) std::abort();
    t = *next;
  }
  return 0;
}
