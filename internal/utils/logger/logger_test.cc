/*
 * Covers journal detection, value quoting, message building, line and time formatting, and the
 * logger's threshold and fatal path. The formatting tests call the free functions directly with
 * fixed times, while the last one drives a Logger through a capturing writer. Tests that depend on
 * the zone set TZ for the whole process, call tzset, and go back to UTC at the end so that later
 * tests do not inherit their zone.
 */
#include "internal/utils/logger/logger.h"

#include <gtest/gtest.h>
#include <time.h>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

#include "internal/utils/logger/journal.h"
#include "internal/utils/logger/quote.h"

namespace gateway::logger {
namespace {

// Keeps one element per Write call. It inherits the default WriteLine, so lines arrive without a
// priority prefix and the number of elements equals the number of messages logged.
class CaptureWriter : public Writer {
 public:
  absl::Status Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return absl::OkStatus();
  }
  std::vector<std::string> lines;
};

TEST(JournalTest, StreamMustNameThisDeviceAndInode) {
  EXPECT_TRUE(IsJournalStream("8:1234", 8, 1234));
  EXPECT_FALSE(IsJournalStream("8:1234", 8, 1235));
  EXPECT_FALSE(IsJournalStream("9:1234", 8, 1234));
  // Covers a missing colon, an empty half, stray characters on either side, a second colon and a
  // sign. "-8" fails because from_chars accepts a minus only for signed types, and the numbers are
  // parsed as unsigned.
  for (const char* bad : {"", ":", "8:", ":1234", "8:1234x", "x8:1234", "8 :1234", "8:1234:5", "-8:1234"}) {
    EXPECT_FALSE(IsJournalStream(bad, 8, 1234)) << bad;
  }
  EXPECT_EQ(JournalPrefix(Level::kFatal), "<2>");
  EXPECT_EQ(JournalPrefix(Level::kError), "<3>");
  EXPECT_EQ(JournalPrefix(Level::kWarning), "<4>");
  EXPECT_EQ(JournalPrefix(Level::kInfo), "<6>");
  EXPECT_EQ(JournalPrefix(Level::kDebug), "<7>");
}

TEST(QuoteTest, LogValues) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain-value_1.2/x@y^z+", "plain-value_1.2/x@y^z+"},
      {"", ""},
      {"Config already exists", "\"Config already exists\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc3\xa4rger", "\"\xc3\xa4rger\""},             // ä stays
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},              // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},                  // line separator
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},          // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // emoji is a symbol
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},          // encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Printable ASCII is copied without asking the character database: it
  // must be what the database calls printable.
  for (char32_t c = 0x20; c < 0x7F; ++c) {
    EXPECT_TRUE(IsPrintable(c)) << static_cast<int>(c);
    // These two are printable but get a backslash, so the plain copy expected below does not hold
    // for them.
    if (c == '"' || c == '\\') continue;
    // The no-break space at the end must be escaped, so each character is checked within a text
    // that mixes plain copying and escaping. The first three bytes must come through unchanged.
    const std::string text = std::string(" x") + static_cast<char>(c) + "\xc2\xa0";
    EXPECT_EQ(QuoteGo(text), "\"" + text.substr(0, 3) + "\\u00a0\"") << static_cast<int>(c);
  }
}

TEST(FormatTest, PlainAndFormatted) {
  EXPECT_EQ(Join("Error getting data: ", absl::UnavailableError("down")), "Error getting data: down");
  EXPECT_EQ(Sprintf("Published %d %s messages to topic '%s'", 3, "data", std::string("t/1")),
            "Published 3 data messages to topic 't/1'");
  EXPECT_EQ(Sprintf("Config File %q Already Exists", "/etc/x.yaml"),
            "Config File \"/etc/x.yaml\" Already Exists");
  // "%%" uses up no argument, so -5 goes to the %v.
  EXPECT_EQ(Sprintf("100%% %v", int64_t{-5}), "100% -5");
  EXPECT_EQ(ToText(1.5), "1.5");
}

TEST(LineTest, TextAndTerminalForms) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so each change of the variable is followed by
  // tzset.
  tzset();
  const absl::Time t = absl::FromUnixSeconds(1714571112);  // 2024-05-01 13:45:12 UTC
  Entry warning{Level::kWarning, t, "Warning: Data incomplete or topic missing"};
  EXPECT_EQ(FormatLine(warning, TimeLayout::kRFC1123Z, false, 0),
            "time=\"Wed, 01 May 2024 13:45:12 +0000\" level=warning "
            "msg=\"Warning: Data incomplete or topic missing\"\n");
  Entry info{Level::kInfo, t, "Created"};
  EXPECT_EQ(FormatLine(info, TimeLayout::kRFC3339, false, 0),
            "time=\"2024-05-01T13:45:12Z\" level=info msg=Created\n");
  Entry empty{Level::kError, t, ""};
  EXPECT_EQ(FormatLine(empty, TimeLayout::kRFC3339, false, 0), "time=\"2024-05-01T13:45:12Z\" level=error\n");
  // "Created" has 7 characters, so 37 spaces pad it to 44, and one more precedes the line feed.
  // The 7 seconds are zero-padded to four digits.
  EXPECT_EQ(FormatLine(info, TimeLayout::kRFC3339, true, 7),
            "\x1b[36mINFO\x1b[0m[0007] Created" + std::string(44 - 7, ' ') + " \n");
}

TEST(LineTest, TimesFollowLocalTimeAsTheCLibrarySeesIt) {
  const absl::Time summer = absl::FromUnixSeconds(1782900000);  // 2026-07-01 10:00:00 UTC
  const absl::Time winter = absl::FromUnixSeconds(1767261600);  // 2026-01-01 10:00:00 UTC
  // Each zone is checked in summer and in winter, so a rule that is ignored or applied all year
  // fails. In POSIX rules the sign counts west of Greenwich, so "JST-9" is nine hours ahead of UTC
  // and is expected as +09:00.
  const struct {
    const char* tz;
    const char* summer;
    const char* winter;
  } cases[] = {
      {"UTC", "2026-07-01T10:00:00Z", "2026-01-01T10:00:00Z"},
      {"Europe/Berlin", "2026-07-01T12:00:00+02:00", "2026-01-01T11:00:00+01:00"},
      // A POSIX rule, common on embedded systems; no zone database entry.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01T12:00:00+02:00", "2026-01-01T11:00:00+01:00"},
      {"JST-9", "2026-07-01T19:00:00+09:00", "2026-01-01T19:00:00+09:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatTime(summer, TimeLayout::kRFC3339), c.summer);
    EXPECT_EQ(FormatTime(winter, TimeLayout::kRFC3339), c.winter);
  }
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(FormatTime(summer, TimeLayout::kRFC1123Z), "Wed, 01 Jul 2026 12:00:00 +0200");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LineTest, TimesReadAsTheZoneLibraryWritesThem) {
  // The zone library's own formatting, at the offset the C library gives.
  const auto reference = [](absl::Time t, TimeLayout layout) {
    const time_t seconds = static_cast<time_t>(absl::ToUnixSeconds(t));
    struct tm local;
    const absl::TimeZone zone = ::localtime_r(&seconds, &local) != nullptr
                                    ? absl::FixedTimeZone(static_cast<int>(local.tm_gmtoff))
                                    : absl::UTCTimeZone();
    if (layout == TimeLayout::kRFC1123Z) return absl::FormatTime("%a, %d %b %Y %H:%M:%S %z", t, zone);
    // %Ez would write a zero offset as "+00:00", whereas FormatTime writes Z.
    if (zone.At(t).offset == 0) return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, zone);
    return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, zone);
  };
  // The instants aim at the edges: times before the epoch, turns of the year, and years that do
  // not have four digits, which are written without padding. The one with 999 milliseconds shows
  // that a fraction is cut off and not rounded up into the next second.
  const absl::Time instants[] = {
      absl::FromUnixSeconds(0),
      absl::FromUnixSeconds(-1),
      absl::FromUnixSeconds(-1500000000),  // 1922: local mean time offsets with seconds
      absl::FromUnixSeconds(1767225599),   // the last second of 2025 UTC
      absl::FromUnixSeconds(1774746000),   // 2026-03-29 01:00 UTC, a change to summer time
      absl::FromUnixSeconds(1798761599) + absl::Milliseconds(999),
      absl::FromUnixSeconds(253402300799),  // 9999-12-31 23:59:59 UTC
      absl::FromUnixSeconds(-62135596800),  // year 1
      absl::FromUnixSeconds(-62167219200),  // year 0
      absl::FromUnixSeconds(-62198755200),  // year -1
      absl::FromUnixSeconds(253402300800),  // year 10000
  };
  // Several of these offsets are not whole hours, such as +05:45 for Asia/Kathmandu, and some are
  // negative, so the minutes and the sign are put to the test. "<-0330>3:30" is a POSIX rule for
  // three and a half hours behind UTC.
  for (const char* tz : {"UTC", "Europe/Amsterdam", "America/St_Johns", "Asia/Kathmandu", "Pacific/Kiritimati",
                         "America/Los_Angeles", "CET-1CEST,M3.5.0,M10.5.0/3", "<-0330>3:30"}) {
    setenv("TZ", tz, 1);
    tzset();
    for (const absl::Time t : instants) {
      for (const TimeLayout layout : {TimeLayout::kRFC3339, TimeLayout::kRFC1123Z}) {
        SCOPED_TRACE(absl::StrCat(tz, " ", absl::ToUnixSeconds(t)));
        EXPECT_EQ(FormatTime(t, layout), reference(t, layout));
      }
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LoggerTest, ThresholdAndFatal) {
  Logger log;
  auto out = std::make_shared<CaptureWriter>();
  log.SetOutput(out, false);
  // Debug lies below the default threshold of info, so this leaves no line and the count further
  // down is 2, not 3.
  log.Debug("hidden");
  log.Info("shown");
  log.SetLevel(Level::kDebug);
  log.Debugf("n=%d", 3);
  ASSERT_EQ(out->lines.size(), 2u);
  // The value is quoted because it contains an equals sign.
  EXPECT_NE(out->lines[1].find("level=debug msg=\"n=3\""), std::string::npos);

  int code = 0;
  // Throwing is the way out of Fatal here: if this function returned, Logger::Exit would go on to
  // _Exit and end the test process.
  log.SetExit([&](int c) {
    code = c;
    throw std::runtime_error("exit");
  });
  EXPECT_THROW(log.Fatal("boom"), std::runtime_error);
  EXPECT_EQ(code, 1);
  // The line is written before the exit function runs, so it is there although Fatal left by an
  // exception.
  EXPECT_NE(out->lines.back().find("level=fatal msg=boom"), std::string::npos);
}

}  // namespace
}  // namespace gateway::logger
