/*
 * Checks cron expressions and durations against tables of texts and expected results, all instants
 * being written and compared as UTC text. Parsing tests separate accepted from rejected spellings
 * and pin down delays and durations to the exact value. Activation tests feed each result back in
 * as the next reference, so a row checks a chain of runs and not just one. Schedules without a
 * zone depend on the process's TZ, which a scope guard sets before parsing and puts back
 * afterwards; the guard has to outlive both the parsing and the stepping.
 */
#include "internal/cron/schedule.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace gateway::cron {
namespace {

// An instant written as UTC wall-clock time, "2026-03-04 10:00:05" or with
// a fraction "2026-03-04 10:00:05.5".
absl::Time Utc(const std::string& text) {
  absl::Time t;
  std::string err;
  // %E*S reads seconds with any number of fraction digits, so "10:00:02.5" keeps its half second.
  // Some rows need that to show how a reference between two seconds is treated.
  const bool ok = absl::ParseTime("%Y-%m-%d %H:%M:%E*S", text, absl::UTCTimeZone(), &t, &err);
  // EXPECT and not ASSERT, because ASSERT returns without a value and compiles only in functions
  // returning void. After a failure `t` is still the Unix epoch, and the test goes on with that.
  EXPECT_TRUE(ok) << text << ": " << err;
  return t;
}

std::string Show(std::optional<absl::Time> t) {
  // The tables write "none" as the expected text where a schedule has no further activation.
  if (!t) return "none";
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", *t, absl::UTCTimeZone());
}

// The next `n` activations, each computed from the one before.
std::vector<std::string> Activations(const std::string& expr, const std::string& reference, int n) {
  absl::StatusOr<Schedule> s = Parse(expr);
  EXPECT_TRUE(s.ok()) << expr << ": " << s.status();
  std::vector<std::string> out;
  // The empty list cannot equal a non-empty list of expected times, so a row whose expression is
  // rejected fails in the caller too, and *s is not touched.
  if (!s.ok()) return out;
  std::optional<absl::Time> t = Utc(reference);
  // An empty `t` ends the chain after its "none" has been recorded. The result can thus be shorter
  // than `n`: with n = 3 and a schedule that never matches, it is the single entry "none".
  for (int i = 0; i < n && t; ++i) {
    t = Next(*s, *t);
    out.push_back(Show(t));
  }
  return out;
}

// Sets TZ for the enclosing scope and restores the earlier state on leaving it. Declare it before
// the expressions are parsed, since a schedule without a prefix takes its zone at that moment, and
// keep it alive while activations are computed, since a POSIX rule is read through the C library's
// local time. The environment belongs to the whole process, so no other thread may use it
// meanwhile.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    // Copied into a string at once: the pointer from getenv may no longer be valid after the
    // setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", value, 1);
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // Empty when TZ was not set at all; the destructor then removes the variable instead of giving
  // it a value.
  std::optional<std::string> old_;
};

// Only acceptance is checked here; what many of these forms mean is checked by the activation and
// delay tests. Some rows mark a border with the rejected table: blanks around a descriptor are
// fine after a zone prefix, yet "@daily " without one is refused, and "@every 0s" passes where
// "@every 0" does not.
TEST(ParseTest, AcceptedExpressions) {
  // In a literal, a \x escape takes in every hex digit that follows. "\xB5s" works because "s" is
  // not one; a letter from a to f there would need the literal to be split.
  const char* const accepted[] = {
      "*/5 * * * * *",
      "0 0 0 * * mon-fri",
      "0 0 12 1 * mon",
      "0 0 12 1-31 * mon",
      "0 0 0 */1 * mon",
      "0 0 0 */2 * mon",
      "0 0 0 * * SUN",
      "0 0 0 * JAN-mar *",
      "0 0 0 * * 1,,3",
      "0 0 0 30 2 *",
      "0 0 0 * * Fri-sAt",
      "0 0 0 * * FR\xC4\xB0",  // capital I with dot lower-cases to "i"
      "* * * * * ?-anything",
      "*-x/1 ?-5 * * * *",
      ",,, * * * * *",
      "005 +3 00 +01 012 0",
      "0 0 0 5/10 * *",
      "0-59/7 */15 1-23/2 * 1-12/3 *",
      "0 0 0 1 1 */100",
      "18/99999999999999999999 * * * * *",  // a step beyond the field: 18 only
      "*/000000000000000000000000000001 * * * * *",
      "\t* *  * * *\n*",
      "* * * * *\xC2\xA0*",  // a no-break space separates fields too
      "  * * * * * *  ",
      "@yearly",
      "@annually",
      "@monthly",
      "@weekly",
      "@daily",
      "@midnight",
      "@hourly",
      "@every 500ms",
      "@every 90s",
      "@every 1m30s",
      "@every 1.5h",
      "@every -5s",
      "@every +2.9s",
      "@every 0s",
      "@every .5s",
      "@every 5.s",
      "@every 300\xC2\xB5s",  // micro sign
      "@every 300\xCE\xBCs",  // Greek mu
      "@every 1h1m1s1ms1us1ns",
      "@every 1.9999999999999999s",
      "TZ=UTC @daily",
      "TZ=UTC    @daily   ",
      "TZ=Local * * * * * *",
      "CRON_TZ=Europe/Berlin 0 30 2 * * *",
      "TZ=America/New_York @every 5s",
  };
  for (const char* expr : accepted) {
    // The second Parse runs only when the check fails, as gtest evaluates the streamed message
    // only then. The quotes make leading and trailing blanks visible.
    EXPECT_TRUE(Parse(expr).ok()) << '"' << expr << "\": " << Parse(expr).status();
  }
}

TEST(ParseTest, RejectedExpressions) {
  // The zone rows include spellings that absl's own loader can resolve, such as
  // "Fixed/UTC+01:00:00" and "libc:localtime". They hold Parse to its narrower rule of IANA names,
  // "UTC" and "Local", so handing the name straight to the loader would break them.
  const char* const rejected[] = {
      "",
      "5 * * * *",              // five fields
      "* * * * * * *",          // seven fields
      "0 0 0 * * 7",            // Sunday is 0 only
      "0 0 0 * * fri-mon",      // no wrap-around
      "60 * * * * *",
      "* 60 * * * *",
      "* * 24 * * *",
      "* * * 0 * *",
      "* * * 32 * *",
      "* * * * 0 *",
      "* * * * 13 *",
      "* * * * * 0-7",
      "5-3 * * * * *",
      "1-2-3 * * * * *",        // more than one "-"
      "*/2/3 * * * * *",        // more than one "/"
      "*/0 * * * * *",
      "*/+0 * * * * *",
      "*/-0 * * * * *",
      "*/-1 * * * * *",
      "*/-99999999999999999999 * * * * *",
      "*/1e3 * * * * *",
      "1-99999999999999999999 * * * * *",
      "*/x * * * * *",
      "* * * * * */mon",        // names are never steps
      "* * * * jan-feb/feb *",
      "jan * * * * *",          // names only in their own field
      "* * * * mon *",
      "* * * * * jan",
      "-1 * * * * *",
      "1- * * * * *",
      "/5 * * * * *",
      "*/ * * * * *",
      "x * * * * *",
      "1.5 * * * * *",
      "0x5 * * * * *",
      "+-1 * * * * *",
      "99999999999999999999999 * * * * *",
      "* * * * * monday",
      "@every  5s",             // two spaces
      "@Daily",
      "@DAILY",
      " @daily",                // read as fields: only one
      "@daily ",
      "@every",
      "@every ",
      "@every 5",
      "@every 5x",
      "@every 5S",
      "@every .s",
      "@every 5s ",
      "@every 1e3s",
      "@every 00",
      "@every 0",               // every number needs its unit
      "@every +0",
      "@every -0",
      "@every 9999999999h",     // beyond the duration range
      "@reboot",
      "TZ=Nowhere/City * * * * * *",
      "TZ=UTC",                 // a prefix and nothing else
      "TZ=UTC ",
      "TZ= * * * * * *",
      "TZ=/usr/share/zoneinfo/UTC * * * * * *",
      "TZ=../zoneinfo/UTC * * * * * *",
      "TZ=file:/etc/localtime * * * * * *",
      "TZ=Fixed/UTC+01:00:00 * * * * * *",
      "TZ=libc:localtime * * * * * *",
      "tz=UTC * * * * * *",     // the prefix is upper case only
      "TZ=UTC 5 * * * *",
      "TZ=UTC @Daily",
  };
  for (const char* expr : rejected) {
    EXPECT_FALSE(Parse(expr).ok()) << '"' << expr << '"';
  }
}

// A delay is cut down to whole seconds and then raised to at least one: 2.9s gives 2, while 500ms,
// 0s and -5s all give 1. The rows with long runs of nines guard against floating point:
// 59.99999999999999999m as a double is exactly 60 minutes and would give 3600 seconds in place of
// 3599.
TEST(ParseTest, FixedDelays) {
  const struct {
    const char* expr;
    absl::Duration delay;
  } cases[] = {
      {"@every 500ms", absl::Seconds(1)},
      {"@every -5s", absl::Seconds(1)},
      {"@every 0s", absl::Seconds(1)},
      {"@every 1.9999999999999999s", absl::Seconds(1)},
      {"@every 59.99999999999999999m", absl::Seconds(3599)},
      {"@every 0.99999999999999999999h", absl::Seconds(3599)},
      {"@every 2.9s", absl::Seconds(2)},
      {"@every 90s", absl::Seconds(90)},
      {"@every 1m30s", absl::Seconds(90)},
      {"@every 1.5h", absl::Minutes(90)},
      {"@every 1h1m1s999ms", absl::Seconds(3661)},
      {"@every 2999999us", absl::Seconds(2)},
      {"@every 3000000000ns", absl::Seconds(3)},
      {"TZ=Europe/Berlin @every 7s", absl::Seconds(7)},
  };
  for (const auto& c : cases) {
    absl::StatusOr<Schedule> s = Parse(c.expr);
    // ASSERT leaves the test here, because the lines below read the schedule, which a failed parse
    // does not have.
    ASSERT_TRUE(s.ok()) << c.expr << ": " << s.status();
    EXPECT_EQ(s->kind, Schedule::Kind::kFixedDelay) << c.expr;
    EXPECT_EQ(s->delay, c.delay) << c.expr;
  }
}

TEST(ParseDurationTest, ExactValues) {
  // The long fractions show that no digit may be dropped early. Twenty threes after "0." in hours
  // fall just short of 1200 seconds and are cut to 1199999999999 ns; the longer row ending in 4 is
  // just above a third, so it gives the full 1200000000000 ns.
  const struct {
    const char* text;
    absl::Duration want;
  } cases[] = {
      {"1.5h", absl::Minutes(90)},
      {"-1.5h", -absl::Minutes(90)},
      {"+1m30s", absl::Seconds(90)},
      {"1.000000001s", absl::Seconds(1) + absl::Nanoseconds(1)},
      {"300\xC2\xB5s", absl::Microseconds(300)},
      {"300\xCE\xBCs", absl::Microseconds(300)},
      {".5ms", absl::Microseconds(500)},
      {"-0s", absl::ZeroDuration()},
      // Fractions by decimal arithmetic on the digits, cut down to the
      // nanosecond, however many digits follow.
      {"1.9999999999999999s", absl::Seconds(2) - absl::Nanoseconds(1)},
      {"59.99999999999999999m", absl::Seconds(3600) - absl::Nanoseconds(1)},
      {"0.1234567890123456789h", absl::Nanoseconds(444444440444)},
      {"0.33333333333333333333h", absl::Nanoseconds(1199999999999)},
      {"0.3333333333333333333333333333334h", absl::Nanoseconds(1200000000000)},
      {"1.000000000000000000000000000001s", absl::Seconds(1)},
      {"0.0000000019s", absl::Nanoseconds(1)},
      {"9223372036854775807ns", absl::Nanoseconds(9223372036854775807)},
      {"-9223372036854775808ns", absl::Nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    absl::StatusOr<absl::Duration> d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.status();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // One nanosecond above the largest int64_t value. The same digits with a minus sign are accepted
  // in the table, so the two signs have different limits.
  EXPECT_FALSE(ParseDuration("9223372036854775808ns").ok());
  // Modulo 2^64 this number is 0, so wrapped arithmetic would look like a valid zero duration.
  // Overflow has to be noticed before it happens, not from the result.
  EXPECT_FALSE(ParseDuration("92233720368547758080ns").ok());  // 5 * 2^64
  // Each part fits on its own as a negative value, but their sum is -2^64, which also wraps to 0.
  // The limit must be checked when parts are added as well.
  EXPECT_FALSE(ParseDuration("-9223372036854775808ns9223372036854775808ns").ok());
  // The whole seconds fit, and only the fraction carries the total to 2^63 ns, one past the limit.
  EXPECT_FALSE(ParseDuration("9223372036.854775808s").ok());
  EXPECT_FALSE(ParseDuration("0").ok());
  EXPECT_FALSE(ParseDuration("-0").ok());
  EXPECT_FALSE(ParseDuration("-").ok());
  // A sign may stand only in front of the whole text, not before a later part.
  EXPECT_FALSE(ParseDuration("1s-1s").ok());
}

// One row of an activation table. The length of `want` also sets how many steps are computed, so
// adding an expected time lengthens the chain; a "none" can only come last.
struct NextCase {
  const char* expr;
  const char* reference;  // UTC
  std::vector<std::string> want;  // UTC, each from the one before
};

void ExpectActivations(const std::vector<NextCase>& cases) {
  for (const NextCase& c : cases) {
    // A mismatch is recorded without stopping, so the remaining rows still run, and the message
    // names the expression and reference at fault.
    EXPECT_THAT(Activations(c.expr, c.reference, static_cast<int>(c.want.size())),
                ::testing::ElementsAreArray(c.want))
        << c.expr << " from " << c.reference;
  }
}

TEST(NextTest, UtcFieldSchedules) {
  // March 2026: Sunday the 1st, Monday the 2nd, Friday the 6th.
  ExpectActivations({
      {"TZ=UTC */5 * * * * *", "2026-03-04 10:00:02.5", {"2026-03-04 10:00:05", "2026-03-04 10:00:10"}},
      {"TZ=UTC */5 * * * * *", "2026-03-04 10:00:55", {"2026-03-04 10:01:00"}},
      {"TZ=UTC */5 * * * * *", "2026-03-04 10:00:04.999", {"2026-03-04 10:00:05"}},
      {"TZ=UTC */5 * * * * *", "2026-12-31 23:59:58", {"2027-01-01 00:00:00"}},
      {"TZ=UTC 0 0 0 * * mon-fri", "2026-03-06 12:00:00",
       {"2026-03-09 00:00:00", "2026-03-10 00:00:00", "2026-03-11 00:00:00"}},
      {"TZ=UTC 0 0 12 1 * mon", "2026-02-28 13:00:00",
       {"2026-03-01 12:00:00", "2026-03-02 12:00:00", "2026-03-09 12:00:00"}},
      {"TZ=UTC 0 0 12 1-31 * mon", "2026-03-01 13:00:00",
       {"2026-03-02 12:00:00", "2026-03-03 12:00:00", "2026-03-04 12:00:00"}},
      {"TZ=UTC 0 0 0 */1 * mon", "2026-03-01 00:00:00",
       {"2026-03-02 00:00:00", "2026-03-09 00:00:00", "2026-03-16 00:00:00"}},
      {"TZ=UTC 0 0 0 */2 * mon", "2026-03-01 00:00:00",
       {"2026-03-02 00:00:00", "2026-03-03 00:00:00", "2026-03-05 00:00:00"}},
      {"TZ=UTC 0 0 0 * * 1,,3", "2026-03-01 00:00:00",
       {"2026-03-02 00:00:00", "2026-03-04 00:00:00", "2026-03-09 00:00:00"}},
      {"TZ=UTC 18/99999999999999999999 * * * * *", "2026-03-04 10:00:00",
       {"2026-03-04 10:00:18", "2026-03-04 10:01:18"}},
      {"TZ=UTC 0 0 */4294967297 * * *", "2026-03-04 10:00:00", {"2026-03-05 00:00:00"}},
      {"TZ=UTC 0 0 0 5/10 * *", "2026-03-01 00:00:00",
       {"2026-03-05 00:00:00", "2026-03-15 00:00:00", "2026-03-25 00:00:00", "2026-04-05 00:00:00"}},
      {"TZ=UTC 0 0 0 1 JAN-mar *", "2026-01-01 00:00:00",
       {"2026-02-01 00:00:00", "2026-03-01 00:00:00", "2027-01-01 00:00:00"}},
      {"TZ=UTC 0 0 0 31 * *", "2026-01-31 00:00:00", {"2026-03-31 00:00:00", "2026-05-31 00:00:00"}},
      {"TZ=UTC 0 0 0 30 2 *", "2026-01-01 00:00:00", {"none"}},
      {"TZ=UTC ,,, * * * * *", "2026-01-01 00:00:00", {"none"}},
      {"TZ=UTC 0 0 0 ,, * *", "2026-01-01 00:00:00", {"none"}},
      {"TZ=UTC @yearly", "2026-03-04 10:00:00", {"2027-01-01 00:00:00"}},
      {"TZ=UTC @monthly", "2026-03-04 10:00:00", {"2026-04-01 00:00:00"}},
      {"TZ=UTC @weekly", "2026-03-04 10:00:00", {"2026-03-08 00:00:00", "2026-03-15 00:00:00"}},
      {"TZ=UTC @daily", "2026-03-04 10:00:00", {"2026-03-05 00:00:00"}},
      {"TZ=UTC @hourly", "2026-03-04 10:00:00", {"2026-03-04 11:00:00"}},
      {"CRON_TZ=Asia/Kolkata 0 0 9 * * *", "2026-03-04 00:00:00", {"2026-03-04 03:30:00", "2026-03-05 03:30:00"}},
  });
}

// The limit counts from the year of the first candidate second, not of the reference. From
// 2098-12-31 23:59:58 the candidate is 23:59:59, still in 2098, so the search ends with 2103 and
// finds nothing. One second later the candidate falls in 2099, the search reaches 2104, and the
// leap day is found.
TEST(NextTest, GivesUpAfterTheFifthYear) {
  // Leap days after 2096: 2104 (2100 is no leap year).
  ExpectActivations({
      {"TZ=UTC 0 0 0 29 2 *", "2026-03-01 00:00:00", {"2028-02-29 00:00:00"}},
      {"TZ=UTC 0 0 0 29 2 *", "2099-01-01 00:00:00", {"2104-02-29 00:00:00"}},
      {"TZ=UTC 0 0 0 29 2 *", "2098-12-31 23:59:59", {"2104-02-29 00:00:00"}},  // candidate in 2099
      {"TZ=UTC 0 0 0 29 2 *", "2098-12-31 23:59:58", {"none"}},
      {"TZ=UTC 0 0 0 29 2 *", "2097-03-01 00:00:00", {"none"}},
  });
}

// The cut goes towards the past, also before 1970: 23:59:59.5 becomes 23:59:59, and one second
// more is midnight, whereas rounding towards zero would give 00:00:01. The Berlin row spans a
// clock change and still moves by one elapsed hour each time, since a fixed delay ignores the
// zone.
TEST(NextTest, FixedDelayCountsFromTheWholeSecond) {
  ExpectActivations({
      {"@every 90s", "2026-03-04 10:00:00.7", {"2026-03-04 10:01:30", "2026-03-04 10:03:00"}},
      {"@every 500ms", "2026-03-04 10:00:00.7", {"2026-03-04 10:00:01", "2026-03-04 10:00:02"}},
      {"@every 2.9s", "2026-03-04 10:00:00", {"2026-03-04 10:00:02"}},
      {"TZ=Europe/Berlin @every 1h", "2026-03-29 00:30:00", {"2026-03-29 01:30:00", "2026-03-29 02:30:00"}},
      {"@every 1s", "1969-12-31 23:59:59.5", {"1970-01-01 00:00:00"}},
  });
}

TEST(NextTest, LocalZoneFromTheEnvironment) {
  ScopedTZ tz("America/New_York");  // EST -5 until 8 March 2026, then EDT -4
  // Nine o'clock is 14:00 UTC under EST and 13:00 on 8 March, when EDT has begun. The last row
  // shows that an explicit prefix wins over TZ.
  ExpectActivations({
      {"0 0 9 * * *", "2026-03-06 00:00:00", {"2026-03-06 14:00:00", "2026-03-07 14:00:00", "2026-03-08 13:00:00"}},
      {"TZ=Local 0 0 9 * * *", "2026-03-06 00:00:00", {"2026-03-06 14:00:00"}},
      {"@daily", "2026-03-06 06:00:00", {"2026-03-07 05:00:00"}},
      {"*/5 * * * * *", "2026-03-06 00:00:01", {"2026-03-06 00:00:05"}},
      {"TZ=UTC @daily", "2026-03-06 06:00:00", {"2026-03-07 00:00:00"}},
  });
}

// A POSIX rule in TZ, which the zone database cannot load, is the local
// time all the same, as the C library reads it.
TEST(NextTest, LocalZoneFromAPosixRule) {
  {
    // Central Europe: the same clock changes as Europe/Berlin (see below).
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // POSIX offsets count westwards, so "CET-1" is one hour ahead of UTC. M3.5.0 and M10.5.0 are
    // the last Sundays of March and October. Most rows sit around those dates: 02:30 is missing on
    // 29 March, so the next run is on the 30th, and it occurs twice on 25 October.
    ExpectActivations({
        {"0 0 9 * * *", "2026-03-27 00:00:00", {"2026-03-27 08:00:00", "2026-03-28 08:00:00", "2026-03-29 07:00:00"}},
        {"TZ=Local 0 0 9 * * *", "2026-06-01 00:00:00", {"2026-06-01 07:00:00"}},
        {"0 30 2 * * *", "2026-03-28 11:00:00", {"2026-03-30 00:30:00"}},
        {"0 30 2 * * *", "2026-10-24 22:00:00", {"2026-10-25 00:30:00", "2026-10-25 01:30:00", "2026-10-26 01:30:00"}},
        {"0 0 * * * *", "2026-10-24 23:30:00", {"2026-10-25 00:00:00", "2026-10-25 01:00:00", "2026-10-25 02:00:00"}},
        {"@daily", "2026-10-24 12:00:00", {"2026-10-24 22:00:00", "2026-10-25 23:00:00"}},
        {"0 0 0 29 2 *", "2026-03-01 00:00:00", {"2028-02-28 23:00:00"}},
        {"TZ=UTC @daily", "2026-03-06 06:00:00", {"2026-03-07 00:00:00"}},
    });
  }
  {
    // A change in the middle of a minute, to an offset with seconds: at
    // 01:00:30 UTC the wall clock goes from 02:00:30 to 02:00:40, which is
    // the next second of the schedule there and then.
    ScopedTZ tz("AAA-1BBB-1:00:10,M3.5.0/2:00:30,M10.5.0/3");
    // Ten wall-clock seconds vanish here, so neither whole minutes nor whole hours can be assumed
    // to pass evenly. After 01:00:30 UTC, which reads 02:00:40, the next match is 02:01:00,
    // reached 20 seconds later at 01:00:50 UTC.
    ExpectActivations({
        {"*/20 * * * * *", "2026-03-29 01:00:20", {"2026-03-29 01:00:30", "2026-03-29 01:00:50"}},
        {"*/20 * * * * *", "2026-03-29 01:00:00", {"2026-03-29 01:00:20", "2026-03-29 01:00:30"}},
    });
  }
  {
    ScopedTZ tz("JST-9");  // no daylight saving time
    // The reference is already 19:00 in this zone, so 09:00 comes on the next local day, which is
    // midnight UTC.
    ExpectActivations({{"0 0 9 * * *", "2026-03-04 10:00:00", {"2026-03-05 00:00:00"}}});
  }
  {
    ScopedTZ tz(":America/New_York");  // a zone database name after ":"
    // Expects the same times as the plain name "America/New_York" in the test above, including the
    // move to 13:00 UTC on 8 March.
    ExpectActivations({{"0 0 9 * * *", "2026-03-06 00:00:00", {"2026-03-06 14:00:00", "2026-03-07 14:00:00", "2026-03-08 13:00:00"}}});
  }
}

// The same changes as in the POSIX rule test, here through the zone database, so rows the two
// share must keep equal results. Local midnights around a change are not 24 hours apart: 23 hours
// over 29 March (23:00 to 22:00 UTC) and 25 hours over 25 October (22:00 to 23:00 UTC). Adding a
// fixed day to the last activation would therefore miss them.
TEST(NextTest, BerlinClockChanges) {
  // 29 March 2026: 02:00 CET (01:00 UTC) becomes 03:00 CEST.
  // 25 October 2026: 03:00 CEST (01:00 UTC) becomes 02:00 CET.
  ExpectActivations({
      // A skipped wall-clock time does not run that day.
      {"TZ=Europe/Berlin 0 30 2 * * *", "2026-03-28 11:00:00",
       {"2026-03-30 00:30:00", "2026-03-31 00:30:00"}},
      {"TZ=Europe/Berlin 0 0 * * * *", "2026-03-28 23:30:00",
       {"2026-03-29 00:00:00", "2026-03-29 01:00:00", "2026-03-29 02:00:00"}},
      {"TZ=Europe/Berlin */5 * * * * *", "2026-03-29 00:59:58", {"2026-03-29 01:00:00"}},
      {"TZ=Europe/Berlin 0 0 0 * * *", "2026-03-28 00:00:00", {"2026-03-28 23:00:00", "2026-03-29 22:00:00"}},
      // A repeated one runs twice.
      {"TZ=Europe/Berlin 0 30 2 * * *", "2026-10-24 22:00:00",
       {"2026-10-25 00:30:00", "2026-10-25 01:30:00", "2026-10-26 01:30:00"}},
      {"TZ=Europe/Berlin 0 0 * * * *", "2026-10-24 23:30:00",
       {"2026-10-25 00:00:00", "2026-10-25 01:00:00", "2026-10-25 02:00:00"}},
      // From 02:10 CEST the next 02:05 is the one of CET, 55 minutes later.
      {"TZ=Europe/Berlin 0 5 2 * * *", "2026-10-25 00:10:00", {"2026-10-25 01:05:00"}},
      {"TZ=Europe/Berlin 0 0 0 * * *", "2026-10-24 00:00:00", {"2026-10-24 22:00:00", "2026-10-25 23:00:00"}},
  });
}

}  // namespace
}  // namespace gateway::cron
