#include "internal/cron/schedule.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/civil_time.h"

namespace gateway::cron {
namespace {

constexpr uint64_t kMaxUint64 = ~uint64_t{0};

absl::StatusOr<absl::Duration> ParseDurationText(absl::string_view text);

// Length in bytes of the white-space character that starts at s[i], or 0.
// White space is what Unicode calls so: ASCII \t \n \v \f \r and space,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000, so that a pasted non-breaking space separates fields too.
size_t SpaceAt(absl::string_view s, size_t i) {
  const auto b = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Length of the white space that ends at s[end-1], or 0.
size_t SpaceBefore(absl::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

absl::string_view TrimSpace(absl::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<absl::string_view> SplitFields(absl::string_view s) {
  std::vector<absl::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

// The zone the C library uses for local time. The zone database serves
// when it has the zone that TZ names (or /etc/localtime when TZ is unset);
// anything else in TZ, such as the POSIX rule "CET-1CEST,M3.5.0,M10.5.0/3"
// common on small devices, only the C library understands: then the wall
// clock comes from localtime_r.
void SetProcessLocalZone(Schedule& s) {
  s.zone = absl::LocalTimeZone();
  s.zone_from_c_library = false;
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return;
  absl::string_view name = tz;
  if (absl::StartsWith(name, ":")) name.remove_prefix(1);
  absl::TimeZone zone;
  if (!name.empty() && !absl::StartsWith(name, "Fixed/") && !absl::StartsWith(name, "libc:") &&
      absl::LoadTimeZone(std::string(name), &zone)) {
    s.zone = zone;
    return;
  }
  ::tzset();  // localtime_r itself does not look at TZ again
  s.zone = absl::UTCTimeZone();
  s.zone_from_c_library = true;
}

// Zone names come from the configuration file: only names from the zone
// database, never a path of the loader's own forms ("/...", "file:...",
// "../..") nor its built-in fixed-offset or C library names. "Local" is
// the process's local zone.
absl::Status SetZone(absl::string_view name, Schedule& s) {
  if (name == "Local") {
    SetProcessLocalZone(s);
    return absl::OkStatus();
  }
  s.zone_from_c_library = false;
  if (name == "UTC") {
    s.zone = absl::UTCTimeZone();
    return absl::OkStatus();
  }
  if (name.empty() || name.front() == '/' || name.front() == '\\' ||
      absl::StrContains(name, "..") || absl::StartsWith(name, "file:") ||
      absl::StartsWith(name, "Fixed/") || absl::StartsWith(name, "libc:") || name == "localtime") {
    return absl::InvalidArgumentError(absl::StrCat("unknown time zone ", name));
  }
  if (!absl::LoadTimeZone(std::string(name), &s.zone)) {
    return absl::InvalidArgumentError(absl::StrCat("unknown time zone ", name));
  }
  return absl::OkStatus();
}

// A decimal number with an optional leading sign, as a non-negative value.
// Values beyond every field saturate at kHugeNumber: as a value that is out
// of range, as a step it allows the start value only.
constexpr uint64_t kHugeNumber = uint64_t{1} << 32;

absl::StatusOr<uint64_t> ParseNumber(absl::string_view text) {
  absl::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return absl::InvalidArgumentError(absl::StrCat("failed to parse int from ", text));
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return absl::InvalidArgumentError(absl::StrCat("failed to parse int from ", text));
    }
    value = std::min(value * 10 + static_cast<uint64_t>(c - '0'), kHugeNumber);
  }
  if (negative && value != 0) {
    return absl::InvalidArgumentError(absl::StrCat("negative number not allowed: ", text));
  }
  return value;
}

struct Bounds {
  uint64_t min;
  uint64_t max;
  const char* const* names;  // names[i] is value min+i; null when none
  size_t name_count;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSecond{0, 59, nullptr, 0};
constexpr Bounds kMinute{0, 59, nullptr, 0};
constexpr Bounds kHour{0, 23, nullptr, 0};
constexpr Bounds kDayOfMonth{1, 31, nullptr, 0};
constexpr Bounds kMonth{1, 12, kMonthNames, 12};
constexpr Bounds kDayOfWeek{0, 6, kDayNames, 7};

// Lower case in the Unicode sense as far as it can yield a name: ASCII,
// plus U+0130 (capital I with dot), whose lower case is "i".
std::string LowerName(absl::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC4 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0xB0) {
      out.push_back('i');
      ++i;
    } else {
      out.push_back(absl::ascii_tolower(static_cast<unsigned char>(text[i])));
    }
  }
  return out;
}

absl::StatusOr<uint64_t> ParseValue(absl::string_view text, const Bounds& bounds) {
  if (bounds.names != nullptr) {
    const std::string lower = LowerName(text);
    for (size_t i = 0; i < bounds.name_count; ++i) {
      if (lower == bounds.names[i]) return bounds.min + i;
    }
  }
  return ParseNumber(text);
}

uint64_t Bits(uint64_t min, uint64_t max, uint64_t step) {
  if (step == 1) return ~(kMaxUint64 << (max + 1)) & (kMaxUint64 << min);
  uint64_t bits = 0;
  for (uint64_t i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

struct FieldBits {
  uint64_t bits = 0;
  bool wildcard = false;
};

absl::Status ParseItem(absl::string_view item, const Bounds& bounds, FieldBits& field) {
  const std::vector<absl::string_view> range_and_step = absl::StrSplit(item, '/');
  if (range_and_step.size() > 2) return absl::InvalidArgumentError(absl::StrCat("too many slashes: ", item));
  const std::vector<absl::string_view> low_and_high = absl::StrSplit(range_and_step[0], '-');
  uint64_t start = 0;
  uint64_t end = 0;
  bool star = false;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = bounds.min;
    end = bounds.max;
    star = true;
  } else {
    if (low_and_high.size() > 2) return absl::InvalidArgumentError(absl::StrCat("too many hyphens: ", item));
    absl::StatusOr<uint64_t> low = ParseValue(low_and_high[0], bounds);
    if (!low.ok()) return low.status();
    start = end = *low;
    if (low_and_high.size() == 2) {
      absl::StatusOr<uint64_t> high = ParseValue(low_and_high[1], bounds);
      if (!high.ok()) return high.status();
      end = *high;
    }
  }
  uint64_t step = 1;
  if (range_and_step.size() == 2) {
    absl::StatusOr<uint64_t> parsed = ParseNumber(range_and_step[1]);
    if (!parsed.ok()) return parsed.status();
    step = *parsed;
    // "N/step" runs from N to the end of the field.
    if (low_and_high.size() == 1) end = bounds.max;
    if (step > 1) star = false;
  }
  if (start < bounds.min) {
    return absl::InvalidArgumentError(absl::StrCat("beginning of range (", start, ") below minimum (", bounds.min, "): ", item));
  }
  if (end > bounds.max) {
    return absl::InvalidArgumentError(absl::StrCat("end of range (", end, ") above maximum (", bounds.max, "): ", item));
  }
  if (start > end) {
    return absl::InvalidArgumentError(absl::StrCat("beginning of range (", start, ") beyond end of range (", end, "): ", item));
  }
  if (step == 0) return absl::InvalidArgumentError(absl::StrCat("step of range should be a positive number: ", item));
  field.bits |= Bits(start, end, step);
  field.wildcard = field.wildcard || star;
  return absl::OkStatus();
}

absl::StatusOr<FieldBits> ParseField(absl::string_view text, const Bounds& bounds) {
  FieldBits field;
  for (absl::string_view item : absl::StrSplit(text, ',', absl::SkipEmpty())) {
    if (absl::Status s = ParseItem(item, bounds, field); !s.ok()) return s;
  }
  return field;
}

// Midnight of every day, in the zone of `s`.
Schedule EveryDay(Schedule s) {
  s.seconds = 1;
  s.minutes = 1;
  s.hours = 1;
  s.days_of_month = Bits(1, 31, 1);
  s.dom_wildcard = true;
  s.months = Bits(1, 12, 1);
  s.days_of_week = Bits(0, 6, 1);
  s.dow_wildcard = true;
  return s;
}

absl::StatusOr<Schedule> ParseDescriptor(absl::string_view text, const Schedule& zoned) {
  Schedule s = EveryDay(zoned);
  if (text == "@yearly" || text == "@annually") {
    s.days_of_month = uint64_t{1} << 1;
    s.dom_wildcard = false;
    s.months = uint64_t{1} << 1;
  } else if (text == "@monthly") {
    s.days_of_month = uint64_t{1} << 1;
    s.dom_wildcard = false;
  } else if (text == "@weekly") {
    s.days_of_week = 1;
    s.dow_wildcard = false;
  } else if (text == "@daily" || text == "@midnight") {
  } else if (text == "@hourly") {
    s.hours = Bits(0, 23, 1);
  } else if (absl::StartsWith(text, "@every ")) {
    absl::StatusOr<absl::Duration> d = ParseDurationText(text.substr(7));
    if (!d.ok()) return d.status();
    Schedule every;
    every.kind = Schedule::Kind::kFixedDelay;
    every.delay = *d < absl::Seconds(1) ? absl::Seconds(1) : absl::Trunc(*d, absl::Seconds(1));
    return every;
  } else {
    return absl::InvalidArgumentError(absl::StrCat("unrecognized descriptor: ", text));
  }
  return s;
}

// Index of the lowest set bit at or above `from`, or -1.
int NextBit(uint64_t bits, int from) {
  const uint64_t rest = bits & (kMaxUint64 << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

bool DayMatches(const Schedule& s, absl::CivilDay day) {
  const bool dom = (s.days_of_month >> day.day()) & 1;
  // absl numbers Monday 0 ... Sunday 6; the schedule numbers Sunday 0.
  const int weekday = (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;
  const bool dow = (s.days_of_week >> weekday) & 1;
  if (s.dom_wildcard || s.dow_wildcard) return dom && dow;
  return dom || dow;
}

// The earliest wall-clock second at or after `t` that matches, looking no
// further than the end of `last_year`. Wall clock only: no zone involved.
std::optional<absl::CivilSecond> NextCivilMatch(const Schedule& s, absl::CivilSecond t, int64_t last_year) {
  while (true) {
    if (t.year() > last_year) return std::nullopt;
    if (((s.months >> t.month()) & 1) == 0) {
      t = absl::CivilSecond(absl::CivilMonth(t) + 1);
      continue;
    }
    if (!DayMatches(s, absl::CivilDay(t))) {
      t = absl::CivilSecond(absl::CivilDay(t) + 1);
      continue;
    }
    if (((s.hours >> t.hour()) & 1) == 0) {
      const int h = NextBit(s.hours, t.hour());
      t = h < 0 ? absl::CivilSecond(absl::CivilDay(t) + 1)
                : absl::CivilSecond(t.year(), t.month(), t.day(), h, 0, 0);
      continue;
    }
    if (((s.minutes >> t.minute()) & 1) == 0) {
      const int m = NextBit(s.minutes, t.minute());
      t = m < 0 ? absl::CivilSecond(absl::CivilHour(t) + 1)
                : absl::CivilSecond(t.year(), t.month(), t.day(), t.hour(), m, 0);
      continue;
    }
    if (((s.seconds >> t.second()) & 1) == 0) {
      const int sec = NextBit(s.seconds, t.second());
      t = sec < 0 ? absl::CivilSecond(absl::CivilMinute(t) + 1)
                  : absl::CivilSecond(t.year(), t.month(), t.day(), t.hour(), t.minute(), sec);
      continue;
    }
    return t;
  }
}

struct WallClock {
  absl::CivilSecond cs;
  int offset;  // seconds east of UTC
};

WallClock WallClockAt(const Schedule& s, absl::Time t) {
  if (s.zone_from_c_library) {
    const time_t seconds = absl::ToTimeT(t);
    struct tm tm;
    if (::localtime_r(&seconds, &tm) != nullptr) {
      return {absl::CivilSecond(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec),
              static_cast<int>(tm.tm_gmtoff)};
    }
  }
  const absl::TimeZone::CivilInfo info = s.zone.At(t);
  return {info.cs, info.offset};
}

// The match of `t`'s own minute at or after `t`, when `t` (whose wall clock
// is `clock`) is in a month, day, hour and minute of the schedule and a
// second of it is still to come; the zone's offset is taken to hold until
// then (the caller checks that it does).
std::optional<absl::Time> LaterInTheSameMinute(const Schedule& s, const WallClock& clock, absl::Time t) {
  const absl::CivilSecond cs = clock.cs;
  if (((s.months >> cs.month()) & 1) == 0 || !DayMatches(s, absl::CivilDay(cs)) ||
      ((s.hours >> cs.hour()) & 1) == 0 || ((s.minutes >> cs.minute()) & 1) == 0) {
    return std::nullopt;
  }
  const int second = NextBit(s.seconds, cs.second());
  if (second < 0) return std::nullopt;
  return t + absl::Seconds(second - cs.second());
}

// The first instant after `t`, and not after `limit`, at which the zone's
// offset is no longer `offset`; none when there is no such instant.
std::optional<absl::Time> NextOffsetChange(const Schedule& s, absl::Time t, int offset, absl::Time limit) {
  if (!s.zone_from_c_library) {
    absl::TimeZone::CivilTransition change;
    if (!s.zone.NextTransition(t, &change)) return std::nullopt;
    const absl::Time change_at = absl::FromCivil(change.from, absl::UTCTimeZone()) - absl::Seconds(offset);
    if (change_at <= t || change_at > limit) return std::nullopt;
    return change_at;
  }
  // The C library names no transitions: look at the offset every hour (no
  // zone keeps an offset for less than that), then narrow the hour that
  // holds a change down to its second. All instants here are whole seconds.
  constexpr absl::Duration kProbe = absl::Hours(1);
  for (absl::Time low = t; low < limit;) {
    absl::Time high = std::min(low + kProbe, limit);
    if (WallClockAt(s, high).offset == offset) {
      low = high;
      continue;
    }
    while (high - low > absl::Seconds(1)) {
      const absl::Time middle = low + absl::Trunc((high - low) / 2, absl::Seconds(1));
      (WallClockAt(s, middle).offset == offset ? low : high) = middle;
    }
    return high;
  }
  return std::nullopt;
}

absl::StatusOr<absl::Duration> ParseDurationText(absl::string_view text) {
  // Nanosecond arithmetic in uint64 so that the most negative duration
  // still parses and anything beyond the int64 range is an error.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const auto invalid = [&] {
    return absl::InvalidArgumentError(absl::StrCat("invalid duration \"", text, "\""));
  };
  absl::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto take_digits = [&] {
    size_t i = 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    const absl::string_view digits = s.substr(0, i);
    s.remove_prefix(i);
    return digits;
  };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || is_digit(s.front()))) return invalid();
    const absl::string_view whole_digits = take_digits();
    absl::string_view fraction_digits;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      fraction_digits = take_digits();
    }
    if (whole_digits.empty() && fraction_digits.empty()) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) return absl::InvalidArgumentError(absl::StrCat("missing unit in duration \"", text, "\""));
    const absl::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000 * 1000;
    } else if (unit_text == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (unit_text == "m") {
      unit = uint64_t{60} * 1000 * 1000 * 1000;
    } else if (unit_text == "h") {
      unit = uint64_t{3600} * 1000 * 1000 * 1000;
    } else {
      return absl::InvalidArgumentError(absl::StrCat("unknown unit \"", unit_text, "\" in duration \"", text, "\""));
    }
    uint64_t value = 0;
    for (char c : whole_digits) {
      if (value > kLimit / 10) return invalid();
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > kLimit / unit) return invalid();
    }
    value *= unit;
    // The fraction's share, exactly: floor(0.<digits> * unit) is the carry
    // out of the long multiplication of the digits by the unit, done from
    // the last digit to the first. Every digit counts, however many.
    uint64_t carry = 0;
    for (size_t k = fraction_digits.size(); k-- > 0;) {
      carry = (static_cast<uint64_t>(fraction_digits[k] - '0') * unit + carry) / 10;
    }
    value += carry;
    if (value > kLimit - total) return invalid();
    total += value;
  }
  if (negative) {
    return total == kLimit ? absl::Nanoseconds(std::numeric_limits<int64_t>::min())
                           : -absl::Nanoseconds(static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return invalid();
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

absl::StatusOr<Schedule> ParseText(absl::string_view expr) {
  if (expr.empty()) return absl::InvalidArgumentError("empty schedule expression");
  Schedule s;  // the zone so far
  if (absl::StartsWith(expr, "TZ=") || absl::StartsWith(expr, "CRON_TZ=")) {
    const size_t space = expr.find(' ');
    if (space == absl::string_view::npos) {
      return absl::InvalidArgumentError(absl::StrCat("time zone prefix without a schedule: ", expr));
    }
    const size_t eq = expr.find('=');
    if (absl::Status status = SetZone(expr.substr(eq + 1, space - eq - 1), s); !status.ok()) return status;
    expr = TrimSpace(expr.substr(space));
  } else {
    SetProcessLocalZone(s);
  }
  if (absl::StartsWith(expr, "@")) return ParseDescriptor(expr, s);

  const std::vector<absl::string_view> fields = SplitFields(expr);
  if (fields.size() != 6) {
    return absl::InvalidArgumentError(
        absl::StrCat("expected exactly 6 fields, found ", fields.size(), ": ", expr));
  }
  const Bounds* bounds[6] = {&kSecond, &kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  FieldBits parsed[6];
  for (int i = 0; i < 6; ++i) {
    absl::StatusOr<FieldBits> f = ParseField(fields[i], *bounds[i]);
    if (!f.ok()) return f.status();
    parsed[i] = *f;
  }
  s.seconds = parsed[0].bits;
  s.minutes = parsed[1].bits;
  s.hours = parsed[2].bits;
  s.days_of_month = parsed[3].bits;
  s.dom_wildcard = parsed[3].wildcard;
  s.months = parsed[4].bits;
  s.days_of_week = parsed[5].bits;
  s.dow_wildcard = parsed[5].wildcard;
  return s;
}

}  // namespace

absl::StatusOr<Schedule> Parse(std::string_view expr) { return ParseText(absl::string_view(expr.data(), expr.size())); }

absl::StatusOr<absl::Duration> ParseDuration(std::string_view text) {
  return ParseDurationText(absl::string_view(text.data(), text.size()));
}

std::optional<absl::Time> Next(const Schedule& s, absl::Time reference) {
  if (reference == absl::InfiniteFuture() || reference == absl::InfinitePast()) return std::nullopt;
  const absl::Time whole = absl::FromUnixSeconds(absl::ToUnixSeconds(reference));
  if (s.kind == Schedule::Kind::kFixedDelay) return whole + s.delay;
  if (s.seconds == 0 || s.minutes == 0 || s.hours == 0 || s.months == 0) return std::nullopt;

  absl::Time t = whole + absl::Seconds(1);
  WallClock clock = WallClockAt(s, t);
  const int64_t last_year = clock.cs.year() + 5;
  // A schedule that runs several times a minute mostly finds its match in
  // the minute it is in: what the search below would find then, without
  // walking the fields (a pull is scheduled this way every few seconds).
  if (const std::optional<absl::Time> at = LaterInTheSameMinute(s, clock, t);
      at && !NextOffsetChange(s, t, clock.offset, *at)) {
    return at;
  }
  // The time line splits at the zone's offset changes into stretches of one
  // offset; within a stretch the wall clock only moves forward, so the
  // earliest match of a stretch is a plain wall-clock search.
  for (bool first = true;; first = false) {
    if (!first) clock = WallClockAt(s, t);
    const std::optional<absl::CivilSecond> match = NextCivilMatch(s, clock.cs, last_year);
    if (!match) return std::nullopt;
    const absl::Time at = absl::FromCivil(*match, absl::UTCTimeZone()) - absl::Seconds(clock.offset);
    const std::optional<absl::Time> change = NextOffsetChange(s, t, clock.offset, at);
    if (!change) return at;
    t = *change;
  }
}

}  // namespace gateway::cron
