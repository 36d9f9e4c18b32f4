/*
 * Turns messages into lines and delivers them. Logger::Write copies the hooks and the clock under
 * the lock, fires the hooks without it, then takes it again to run FormatLine and hand the line to
 * the output's WriteLine. FormatLine builds either key=value text, with the time from FormatTime,
 * or the coloured terminal form. A fatal message goes through Write first and then Exit, which
 * runs the before-exit callback and ends the process. Failures of hooks or of the output are
 * reported straight to standard error, not through the logger.
 */
#include "internal/utils/logger/logger.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_format.h"
#include "internal/utils/logger/journal.h"
#include "internal/utils/logger/quote.h"

namespace gateway::logger {
namespace {

// The plain form uses `name`; the terminal form uses `label` and `colour`, the number put into the
// escape sequence.
struct LevelInfo {
  std::string_view name;
  std::string_view label;
  int colour;
};

// The table is indexed by the enumerator's value, so its rows must stay in the order of Level, and
// a new level needs a row here. The index is not range-checked.
const LevelInfo& Info(Level level) {
  static const LevelInfo kLevels[] = {
      {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
      {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
  };
  return kLevels[static_cast<int>(level)];
}

// Number of UTF-8 characters, counting each invalid byte as one.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Appends `value` as printf's "%0<width>lld" writes it ("%lld" for width 0):
// zeros after the sign up to `width` characters in all. By hand, because
// the C library's formatter is a large piece of code to bring into the
// cache for every log line.
void AppendNumber(std::string& out, long long value, int width) {
  char digits[24];
  const char* const end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  const char* first = digits;
  // The sign counts towards the width: -5 at width 4 has length 2, gets two zeros and reads
  // "-005".
  int length = static_cast<int>(end - digits);
  if (value < 0) {
    out += '-';
    ++first;
  }
  for (; length < width; ++length) out += '0';
  out.append(first, static_cast<size_t>(end - first));
}

// "15:04:05"
void AppendClock(std::string& out, const struct tm& tm) {
  AppendNumber(out, tm.tm_hour, 2);
  out += ':';
  AppendNumber(out, tm.tm_min, 2);
  out += ':';
  AppendNumber(out, tm.tm_sec, 2);
}

}  // namespace

// Allocated and never deleted, so code that runs during static destruction can still log.
Logger& Log = *new Logger();

std::string_view LevelName(Level level) { return Info(level).name; }

std::string FormatTime(absl::Time time, TimeLayout layout) {
  // The wall clock as the C library sees local time, so that a POSIX rule
  // in TZ ("CET-1CEST,M3.5.0,M10.5.0/3") counts as it does for the schedule
  // and the backup names; the zone library would take such a rule for UTC.
  // Written from the broken-down time directly: a line is logged on every
  // pull, and the zone library's formatter costs several times more.
  const time_t seconds = static_cast<time_t>(absl::ToUnixSeconds(time));
  struct tm tm;
  // localtime_r fails when the year does not fit into struct tm; the time is then written in UTC,
  // whatever the local zone is.
  if (::localtime_r(&seconds, &tm) == nullptr) {
    return absl::FormatTime(layout == TimeLayout::kRFC1123Z ? "%a, %d %b %Y %H:%M:%S %z" : "%Y-%m-%dT%H:%M:%SZ",
                            time, absl::UTCTimeZone());
  }
  const long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing, so both parts stay non-negative: an offset of -12600
  // seconds gives '-' and 210 minutes, written as "-03:30". Seconds left over in an offset are
  // dropped.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  std::string text;
  text.reserve(40);
  if (layout == TimeLayout::kRFC1123Z) {
    // "Mon, 02 Jan 2006 15:04:05 -0700"
    static constexpr std::string_view kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The modulo keeps the index inside the table whatever tm_wday holds; the month below is
    // treated the same way.
    text += kDays[static_cast<unsigned>(tm.tm_wday) % 7];
    text += ", ";
    AppendNumber(text, tm.tm_mday, 2);
    text += ' ';
    text += kMonths[static_cast<unsigned>(tm.tm_mon) % 12];
    text += ' ';
    AppendNumber(text, year, 0);
    text += ' ';
    AppendClock(text, tm);
    text += ' ';
    text += sign;
    AppendNumber(text, minutes / 60, 2);
    AppendNumber(text, minutes % 60, 2);
    return text;
  }
  // "2006-01-02T15:04:05Z07:00"
  AppendNumber(text, year, 0);
  text += '-';
  AppendNumber(text, tm.tm_mon + 1, 2);
  text += '-';
  AppendNumber(text, tm.tm_mday, 2);
  text += 'T';
  AppendClock(text, tm);
  if (offset == 0) {
    text += 'Z';
    return text;
  }
  text += sign;
  AppendNumber(text, minutes / 60, 2);
  text += ':';
  AppendNumber(text, minutes % 60, 2);
  return text;
}

std::string FormatLine(const Entry& entry, TimeLayout layout, bool terminal,
                       int64_t seconds_since_start) {
  std::string line;
  line.reserve(entry.message.size() + 64);
  if (terminal) {
    const LevelInfo& info = Info(entry.level);
    std::string_view message = entry.message;
    // Drops one trailing line feed, which would otherwise put the padding on a line of its own.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    line += absl::StrFormat("\x1b[%dm%s\x1b[0m[%04d] ", info.colour, info.label, seconds_since_start);
    line.append(message);
    // A message of 44 characters or more gets no padding, only the single space before the line
    // feed.
    for (size_t n = CharCount(message); n < 44; ++n) line.push_back(' ');
    line += " \n";
    return line;
  }
  line += "time=";
  AppendLogValue(line, FormatTime(entry.time, layout));
  line += " level=";
  line += LevelName(entry.level);
  // An empty message leaves out the msg key altogether instead of writing an empty value.
  if (!entry.message.empty()) {
    line += " msg=";
    AppendLogValue(line, entry.message);
  }
  line.push_back('\n');
  return line;
}

absl::Status FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return absl::ErrnoToStatus(errno, absl::StrFormat("write fd %d", fd_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

absl::Status FdWriter::WriteLine(Level level, std::string_view line) {
  if (!journal_) return Write(line);
  // Prefix and line are joined first so that they leave in one Write call; written separately,
  // output from elsewhere on the same descriptor could come between them.
  std::string prefixed(JournalPrefix(level));
  prefixed.append(line);
  return Write(prefixed);
}

std::shared_ptr<FdWriter> StandardErrorWriter() {
  return std::make_shared<FdWriter>(STDERR_FILENO, StandardErrorIsJournal(STDERR_FILENO));
}

absl::Status MultiWriter::Write(std::string_view bytes) {
  for (const auto& writer : writers_) {
    // Writers after the failing one do not get these bytes, while those before it already have
    // them. The order of the vector therefore decides who still gets a line when one fails.
    if (absl::Status status = writer->Write(bytes); !status.ok()) return status;
  }
  return absl::OkStatus();
}

absl::Status MultiWriter::WriteLine(Level level, std::string_view line) {
  for (const auto& writer : writers_) {
    if (absl::Status status = writer->WriteLine(level, line); !status.ok()) return status;
  }
  return absl::OkStatus();
}

Logger::Logger()
    : level_(static_cast<int>(Level::kInfo)),
      start_(absl::Now()),
      output_(StandardErrorWriter()),
      terminal_(::isatty(STDERR_FILENO) == 1),
      clock_(&absl::Now),
      exit_([](int code) { std::_Exit(code); }),
      journal_(StandardErrorIsJournal(STDERR_FILENO)) {}

void Logger::SetOutput(std::shared_ptr<Writer> output, bool terminal) {
  std::lock_guard<std::mutex> lock(mu_);
  output_ = std::move(output);
  terminal_ = terminal;
}

void Logger::SetTimeLayout(TimeLayout layout) {
  std::lock_guard<std::mutex> lock(mu_);
  layout_ = layout;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::SetBeforeExit(std::function<void()> before_exit) {
  std::lock_guard<std::mutex> lock(mu_);
  before_exit_ = std::move(before_exit);
}

void Logger::SetClock(std::function<absl::Time()> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(clock);
}

void Logger::SetExit(std::function<void(int)> exit_fn) {
  std::lock_guard<std::mutex> lock(mu_);
  exit_ = std::move(exit_fn);
}

void Logger::Write(Level level, std::string message) {
  std::vector<std::shared_ptr<Hook>> hooks;
  std::function<absl::Time()> clock;
  {
    // Hooks and clock are copied so that they run without mu_, which is not recursive: a hook that
    // calls back into this logger would otherwise deadlock. The shared pointers keep the copied
    // hooks alive meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    hooks = hooks_;
    clock = clock_;
  }
  Entry entry{level, clock(), std::move(message)};
  for (const auto& hook : hooks) {
    if (!hook->Wants(level)) continue;
    if (absl::Status status = hook->Fire(entry); !status.ok()) {
      // Bypasses the logger, since logging the failure would fire the same hook again. The
      // remaining hooks and the line itself still go ahead.
      const std::string text = Sprintf("Failed to fire hook: %v\n", status);
      (void)FdWriter(STDERR_FILENO, journal_).WriteLine(Level::kError, text);
    }
  }
  // The time was read before this lock, so lines from different threads can appear slightly out of
  // time order. Output and layout are read only now, so a change made while the hooks ran already
  // applies to this line.
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t seconds = absl::ToInt64Seconds(entry.time - start_);
  const std::string line = FormatLine(entry, layout_, terminal_, seconds);
  if (absl::Status status = output_->WriteLine(level, line); !status.ok()) {
    // Still under mu_, so calling Write here would deadlock; the message itself is not retried.
    const std::string text = Sprintf("Failed to write to log, %v\n", status);
    (void)FdWriter(STDERR_FILENO, journal_).WriteLine(Level::kError, text);
  }
}

void Logger::Exit() {
  std::function<void()> before_exit;
  std::function<void(int)> exit_fn;
  {
    // Copied out so that the callbacks run without mu_; before_exit may then log or wait for other
    // threads that do.
    std::lock_guard<std::mutex> lock(mu_);
    before_exit = before_exit_;
    exit_fn = exit_;
  }
  if (before_exit) before_exit();
  exit_fn(1);
  std::_Exit(1);  // exit_fn must not return; tests that replace it throw.
}

}  // namespace gateway::logger
