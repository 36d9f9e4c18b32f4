/*
 * Tells whether a descriptor is the journal's stream and picks the syslog prefix for a level.
 * StandardErrorIsJournal hands the environment value and the result of fstat to IsJournalStream,
 * which needs both decimal halves to parse whole and to match. An unset variable, a failed fstat
 * and malformed text all come out as false, so the caller falls back to unprefixed lines.
 */
#include "internal/utils/logger/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "internal/utils/logger/logger.h"

namespace gateway::logger {
namespace {

// A decimal number that is all of `text`.
template <typename T>
bool ParseWhole(std::string_view text, T* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars stops at the first character that is not a digit without reporting an error, so the
  // end check is what rejects "1234x".
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(std::string_view journal_stream, dev_t dev, ino_t ino) {
  const size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long want_dev = 0, want_ino = 0;
  if (!ParseWhole(journal_stream.substr(0, colon), &want_dev) ||
      !ParseWhole(journal_stream.substr(colon + 1), &want_ino)) {
    return false;
  }
  return want_dev == static_cast<unsigned long long>(dev) && want_ino == static_cast<unsigned long long>(ino);
}

bool StandardErrorIsJournal(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return IsJournalStream(value, st.st_dev, st.st_ino);
}

std::string_view JournalPrefix(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return "<2>";
    case Level::kError:
      return "<3>";
    case Level::kWarning:
      return "<4>";
    case Level::kInfo:
      return "<6>";
    case Level::kDebug:
    case Level::kTrace:
      return "<7>";
  }
  // Reached only by a value outside the enumerators, which counts as info.
  return "<6>";
}

}  // namespace gateway::logger
