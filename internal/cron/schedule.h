// Schedule expressions with a seconds field, and their activation times.
//
//   absl::StatusOr<Schedule> s = Parse("TZ=Europe/Berlin 0 30 2 * * mon-fri");
//   std::optional<absl::Time> next = Next(*s, absl::Now());
//
// An expression is an optional zone prefix ("TZ=<zone> " or
// "CRON_TZ=<zone> ", zone = IANA name, "UTC" or "Local") followed by either
// a descriptor ("@yearly", "@annually", "@monthly", "@weekly", "@daily",
// "@midnight", "@hourly", "@every <duration>") or six fields: second,
// minute, hour, day of month, month (jan-dec), day of week (sun-sat, 0-6).
// A field is a comma list of items: "*" or "?" (anything after a "-" is
// ignored), N, N-M, each optionally followed by "/step"; a step beyond the
// field allows the start value only. Without a prefix the schedule works in
// the process's local time exactly as the C library sees it (TZ, else
// /etc/localtime; a POSIX rule in TZ too), resolved when the expression is
// parsed; "TZ=Local" means the same.
//
// Day rule: when the day-of-month or the day-of-week field holds a "*"/"?"
// item without a step above 1, a day must match both fields; otherwise it
// matches when it is in either.
//
// Both functions are thread-safe; Next is pure. Parse reads TZ, which
// nothing may change meanwhile.
#ifndef GATEWAY_INTERNAL_CRON_SCHEDULE_H_
#define GATEWAY_INTERNAL_CRON_SCHEDULE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace gateway::cron {

struct Schedule {
  enum class Kind { kFields, kFixedDelay };
  Kind kind = Kind::kFields;

  // kFields: bit v is set when value v is allowed (days of week: 0 = Sunday).
  uint64_t seconds = 0;
  uint64_t minutes = 0;
  uint64_t hours = 0;
  uint64_t days_of_month = 0;
  uint64_t months = 0;
  uint64_t days_of_week = 0;
  // The wildcard mark of the two day fields (see the day rule above).
  bool dom_wildcard = false;
  bool dow_wildcard = false;
  // The zone of the wall clock. When `zone_from_c_library` is set, the wall
  // clock is the process's local time as the C library gives it
  // (localtime_r) and `zone` plays no part: so it is for a TZ setting that
  // the zone database does not name, such as the POSIX rule
  // "CET-1CEST,M3.5.0,M10.5.0/3".
  absl::TimeZone zone;
  bool zone_from_c_library = false;

  // kFixedDelay: a whole number of seconds, at least one. The zone plays no
  // part.
  absl::Duration delay;
};

// Parses an expression; the error names what is wrong with it.
absl::StatusOr<Schedule> Parse(std::string_view expr);

// The first activation strictly after `reference`:
// - fields: the earliest whole second after `reference` whose wall clock in
//   the schedule's zone matches every field. A wall-clock time skipped by a
//   forward clock change does not run that day; one repeated by a backward
//   change matches both times. None when nothing matches up to the end of
//   the fifth year after the year of the first candidate second.
// - fixed delay: `reference` cut down to the whole second, plus the delay.
std::optional<absl::Time> Next(const Schedule& schedule, absl::Time reference);

// Parses a duration such as "1h30m", "1.5s", "-2us", "300µs" (units ns, us,
// µs/μs, ms, s, m, h; optional sign; every number needs its unit, "0" too).
// Fractions are exact to the nanosecond, cut down: "1.9999999999s" is
// 1.999999999 s. Exposed for tests.
absl::StatusOr<absl::Duration> ParseDuration(std::string_view text);

}  // namespace gateway::cron

#endif  // GATEWAY_INTERNAL_CRON_SCHEDULE_H_
