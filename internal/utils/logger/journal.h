// Whether standard error is the systemd journal's stream.
//
//   bool journal = StandardErrorIsJournal();
//   std::string_view prefix = JournalPrefix(Level::kError);   // "<3>"
//
// systemd connects a service's standard error to the journal and sets
// JOURNAL_STREAM to "<device>:<inode>" of that stream (sd-daemon(3)), so a
// process can tell whether its standard error still is that stream (and
// not, say, redirected to a file by a wrapper). There, a line that starts
// with "<N>" is stored with syslog priority N, which `journalctl -p` filters
// on.
//
// Pure functions and one fstat(2); safe from any thread.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_JOURNAL_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_JOURNAL_H_

#include <sys/types.h>

#include <string_view>

namespace gateway::logger {

enum class Level : int;

// True when `journal_stream` (the variable's text, decimal "<dev>:<ino>")
// names exactly this device and inode.
bool IsJournalStream(std::string_view journal_stream, dev_t dev, ino_t ino);

// JOURNAL_STREAM against fstat of file descriptor `fd` (standard error).
bool StandardErrorIsJournal(int fd = 2);

// "<2>" fatal and panic, "<3>" error, "<4>" warning, "<6>" info, "<7>"
// debug and trace.
std::string_view JournalPrefix(Level level);

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_JOURNAL_H_
