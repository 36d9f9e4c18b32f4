#include "internal/utils/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"

#include "internal/utils/logger/quote.h"
#include "tests/testing/testing.h"

namespace gateway::logger {
namespace {

using ::gateway::testing::ReadFile;
using ::gateway::testing::TempDir;
using ::gateway::testing::WriteFile;
using ::testing::ElementsAre;

std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What an entry is, as seen without following it: "link -> <target>",
// "file <mode> <uid>:<gid> <content>", "fifo ..." or "missing".
std::string Describe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  const std::string owner = absl::StrFormat("%o %d:%d", st.st_mode & 07777, st.st_uid, st.st_gid);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return absl::StrCat("link ", owner, " -> ", std::string(target, n < 0 ? 0 : static_cast<size_t>(n)));
  }
  if (S_ISREG(st.st_mode)) return absl::StrCat("file ", owner, " ", ReadFile(path));
  return absl::StrCat("other ", owner);
}

const absl::Time kNow = absl::FromCivil(absl::CivilSecond(2026, 6, 1, 12, 0, 0), absl::UTCTimeZone()) +
                        absl::Milliseconds(250);

class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingWriterOptions Options(int64_t max_size) {
    RotatingWriterOptions options;
    options.filename = dir_.File("mqttLogs.log");
    options.max_size = max_size;
    options.zone = absl::UTCTimeZone();
    options.clock = [this] { return now_; };
    return options;
  }
  std::string Backup(absl::Time t) { return BackupName("mqttLogs.log", t, absl::UTCTimeZone()); }

  TempDir dir_;
  absl::Time now_ = kNow;
};

TEST(BackupNameTest, NameAndParse) {
  const absl::Time t = kNow;
  EXPECT_EQ(BackupName("/var/log/mqttLogs.log", t, absl::UTCTimeZone()),
            "mqttLogs-2026-06-01T12-00-00.250.log");
  EXPECT_EQ(BackupName("mqttLogs.log", t, absl::FixedTimeZone(2 * 3600)),
            "mqttLogs-2026-06-01T14-00-00.250.log");
  {
    // By default the local time of the C library, a POSIX rule in TZ too.
    const char* old_tz = std::getenv("TZ");
    const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    EXPECT_EQ(BackupName("mqttLogs.log", t, std::nullopt), "mqttLogs-2026-06-01T14-00-00.250.log");
    EXPECT_EQ(BackupName("mqttLogs.log", absl::FromUnixMillis(1798761599999), std::nullopt),
              "mqttLogs-2027-01-01T00-59-59.999.log");
    EXPECT_EQ(BackupName("mqttLogs.log", absl::FromUnixMillis(-1), std::nullopt),
              "mqttLogs-1970-01-01T00-59-59.999.log");
    saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

  struct Case {
    std::string name;
    bool backup;
  } cases[] = {
      {"mqttLogs-2026-06-01T12-00-00.250.log", true},
      {"mqttLogs-2026-06-01T12-00-00.250.log.gz", true},
      {"mqttLogs.log", false},
      {"mqttLogs-2026-06-01T12-00-00.250.txt", false},
      {"mqttLogs-2026-06-01T12-00-00.log", false},
      {"mqttLogs-2026-06-01T12:00:00.250.log", false},
      {"other-2026-06-01T12-00-00.250.log", false},
      {"mqttLogs-2026-13-01T12-00-00.250.log", false},
      {"mqttLogs-2026-02-30T12-00-00.250.log", false},
      {"mqttLogs-2026-06-01T24-00-00.250.log", false},
      {"mqttLogs-2026-06-01T12-00-00.250.log.gz.gz", false},
  };
  for (const Case& c : cases) {
    const std::optional<absl::Time> parsed = BackupTime("/var/log/mqttLogs.log", c.name);
    EXPECT_EQ(parsed.has_value(), c.backup) << c.name;
    if (parsed && c.backup) {
      EXPECT_EQ(*parsed, t) << c.name;  // read as UTC
    }
  }
}

// The limit counts as reached at the first opening when size + line >= max;
// with the file open only when size + line > max.
TEST_F(RotatingWriterTest, LimitAtFirstOpenAndDuringWriting) {
  const std::string file = dir_.File("mqttLogs.log");
  const std::string line = "123456789\n";  // 10 bytes

  struct Case {
    int64_t existing;
    bool rotated;
  } cases[] = {{kMaxLogFileSize - 10, true}, {kMaxLogFileSize - 11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    for (const std::string& name : ListDir(dir_.path())) ::unlink(dir_.File(name).c_str());
    WriteFile(file, "");
    ASSERT_EQ(::truncate(file.c_str(), c.existing), 0);
    RotatingWriterOptions options = Options(kMaxLogFileSize);
    options.compress = false;
    RotatingWriter writer(options);
    ASSERT_TRUE(writer.Write(line).ok());
    writer.WaitForCleanup();
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (c.rotated) {
      EXPECT_EQ(st.st_size, 10);
      EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"mqttLogs.log", Backup(kNow)}));
    } else {
      EXPECT_EQ(st.st_size, c.existing + 10);
      EXPECT_THAT(ListDir(dir_.path()), ElementsAre("mqttLogs.log"));
    }
  }

  // Open at max - 10: a 10-byte line fits exactly, the next byte rotates.
  for (const std::string& name : ListDir(dir_.path())) ::unlink(dir_.File(name).c_str());
  WriteFile(file, "");
  ASSERT_EQ(::truncate(file.c_str(), kMaxLogFileSize - 30), 0);
  RotatingWriterOptions options = Options(kMaxLogFileSize);
  options.compress = false;
  RotatingWriter writer(options);
  ASSERT_TRUE(writer.Write(line).ok());
  ASSERT_TRUE(writer.Write(line).ok());
  ASSERT_TRUE(writer.Write(line).ok());
  EXPECT_THAT(ListDir(dir_.path()), ElementsAre("mqttLogs.log"));
  ASSERT_TRUE(writer.Write("x").ok());
  writer.WaitForCleanup();
  EXPECT_EQ(ReadFile(file), "x");
}

TEST_F(RotatingWriterTest, RotationKeepsLinesWholeAndCompressesBackup) {
  const std::string file = dir_.File("mqttLogs.log");
  RotatingWriter writer(Options(25));
  ASSERT_TRUE(writer.Write("first line\n").ok());   // 11
  ASSERT_TRUE(writer.Write("second line\n").ok());  // 23
  now_ += absl::Seconds(1);
  ASSERT_TRUE(writer.Write("third line\n").ok());  // would be 34: rotate first
  writer.WaitForCleanup();

  EXPECT_EQ(ReadFile(file), "third line\n");
  const std::string gz = Backup(kNow + absl::Seconds(1)) + ".gz";
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"mqttLogs.log", gz}));
  EXPECT_EQ(Gunzip(dir_.File(gz)), "first line\nsecond line\n");
}

TEST_F(RotatingWriterTest, RotationKeepsFileMode) {
  const std::string file = dir_.File("mqttLogs.log");
  WriteFile(file, "old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  RotatingWriter writer(Options(10));
  ASSERT_TRUE(writer.Write("new line\n").ok());  // 4 + 9 >= 10: rotate at open
  writer.WaitForCleanup();
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir_.File(Backup(kNow) + ".gz")), 0600u);
  EXPECT_EQ(Gunzip(dir_.File(Backup(kNow) + ".gz")), "old\n");
}

TEST_F(RotatingWriterTest, LineOverLimitIsRefused) {
  RotatingWriter writer(Options(20));
  const absl::Status status = writer.Write(std::string(21, 'x'));
  EXPECT_EQ(status.message(), "write length 21 exceeds maximum file size 20");
  EXPECT_TRUE(ListDir(dir_.path()).empty());
  EXPECT_TRUE(writer.Write(std::string(20, 'y')).ok());
  EXPECT_EQ(ReadFile(dir_.File("mqttLogs.log")), std::string(20, 'y'));
}

TEST_F(RotatingWriterTest, MakesMissingDirectoryAndReportsImpossibleOnes) {
  RotatingWriterOptions options = Options(100);
  options.filename = dir_.File("a/b/mqttLogs.log");
  {
    RotatingWriter writer(options);
    ASSERT_TRUE(writer.Write("line\n").ok());
  }
  EXPECT_EQ(Mode(dir_.File("a/b")), 0744u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(Mode(dir_.File("a/b/mqttLogs.log")), 0644u);

  // Under a regular file the file's existence cannot be told; every line
  // fails again.
  WriteFile(dir_.File("plain"), "");
  options.filename = dir_.File("plain/mqttLogs.log");
  RotatingWriter writer(options);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(writer.Write("line\n").message(),
              "error getting log file info: stat " + options.filename + ": not a directory");
  }
}

TEST_F(RotatingWriterTest, CleanupKeepsTenNewestCountingGzOnce) {
  // Eleven distinct backups, the newest both plain and compressed.
  std::vector<std::string> names;
  for (int i = 1; i <= 11; ++i) names.push_back(Backup(kNow - absl::Hours(i)));
  for (const std::string& name : names) WriteFile(dir_.File(name), name);
  // Its .gz is empty, as a compression cut short by the end of a process
  // left it before compressions used temporary names.
  WriteFile(dir_.File(names[0] + ".gz"), "");
  ASSERT_EQ(::chmod(dir_.File(names[0] + ".gz").c_str(), 0644), 0);
  // Not backups of this file: never touched.
  const std::vector<std::string> foreign = {
      "other.log", "mqttLogs.log.1", "syslog", "mqttLogs-2026-13-01T00-00-00.000.log",
      "mqttLogs-2020-01-01T00-00-00.000.txt", "other-2020-01-01T00-00-00.000.log"};
  for (const std::string& name : foreign) WriteFile(dir_.File(name), "x");
  ASSERT_EQ(::mkdir(dir_.File("mqttLogs-2020-01-01T00-00-00.000.log").c_str(), 0755), 0);

  RotatingWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("line\n").ok());
  writer.WaitForCleanup();

  std::set<std::string> expected(foreign.begin(), foreign.end());
  expected.insert({"mqttLogs.log", "mqttLogs-2020-01-01T00-00-00.000.log"});
  for (int i = 0; i < 10; ++i) expected.insert(names[static_cast<size_t>(i)] + ".gz");
  EXPECT_EQ(ListDir(dir_.path()), expected);
  // The newest one's cut-short .gz is redone.
  EXPECT_EQ(Gunzip(dir_.File(names[0] + ".gz")), names[0]);
  EXPECT_EQ(Gunzip(dir_.File(names[1] + ".gz")), names[1]);
  EXPECT_EQ(Gunzip(dir_.File(names[9] + ".gz")), names[9]);
}

// In a directory others may write (sticky and world-writable), someone else
// plants files named like newer backups: the clean-up counts, removes and
// compresses only the daemon's own backups.
TEST_F(RotatingWriterTest, CleanupConsidersOnlyTheProcessesOwnBackups) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another owner need root to make";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  std::vector<std::string> own;
  for (int i = 20; i <= 22; ++i) own.push_back(Backup(kNow - absl::Hours(i)));
  for (const std::string& name : own) WriteFile(dir_.File(name), name);
  std::vector<std::string> planted;
  for (int i = 1; i <= 10; ++i) planted.push_back(Backup(kNow - absl::Minutes(i)));
  // And one planted backup older than 30 days, which would be removed.
  planted.push_back(Backup(kNow - absl::Hours(40 * 24)));
  for (const std::string& name : planted) {
    WriteFile(dir_.File(name), "planted");
    ASSERT_EQ(::chown(dir_.File(name).c_str(), kOther, kOther), 0);
  }

  RotatingWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("line\n").ok());
  writer.WaitForCleanup();

  std::set<std::string> expected(planted.begin(), planted.end());
  expected.insert("mqttLogs.log");
  for (const std::string& name : own) expected.insert(name + ".gz");
  EXPECT_EQ(ListDir(dir_.path()), expected);
  for (const std::string& name : own) EXPECT_EQ(Gunzip(dir_.File(name + ".gz")), name);
  for (const std::string& name : planted) EXPECT_EQ(ReadFile(dir_.File(name)), "planted");
}

// What a process that ended in the middle of a compression leaves behind,
// and what the next start's clean-up makes of it.
TEST_F(RotatingWriterTest, CleanupFinishesOrRedoesInterruptedCompressions) {
  const std::string backup = Backup(kNow - absl::Hours(1));
  const std::string content(200000, 'x');
  WriteFile(dir_.File("whole"), content);
  ASSERT_EQ(::system(("gzip -c '" + dir_.File("whole") + "' > '" + dir_.File("whole.gz") + "'").c_str()), 0);
  const std::string gz = ReadFile(dir_.File("whole.gz"));
  ::unlink(dir_.File("whole").c_str());
  ::unlink(dir_.File("whole.gz").c_str());
  const struct {
    const char* title;
    std::map<std::string, std::string> files;  // beside the backup itself
  } cases[] = {
      {"a temporary file, no .gz", {{backup + ".gz.tmp", gz.substr(0, 100)}}},
      {"a complete temporary file, no .gz", {{backup + ".gz.tmp", gz}}},
      {"a truncated .gz", {{backup + ".gz", gz.substr(0, gz.size() / 2)}}},
      {"an empty .gz", {{backup + ".gz", ""}}},
      {"a .gz of other content", {{backup + ".gz", gz.substr(0, gz.size() - 8) + std::string(8, '\0')}}},
      {"a complete .gz: only the backup's removal was missed", {{backup + ".gz", gz}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    for (const std::string& name : ListDir(dir_.path())) ::unlink(dir_.File(name).c_str());
    WriteFile(dir_.File(backup), content);
    for (const auto& [name, bytes] : c.files) {
      WriteFile(dir_.File(name), bytes);
      ASSERT_EQ(::chmod(dir_.File(name).c_str(), 0644), 0);
    }
    RotatingWriter writer(Options(1000));
    ASSERT_TRUE(writer.Write("line\n").ok());
    writer.WaitForCleanup();
    EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"mqttLogs.log", backup + ".gz"}));
    EXPECT_TRUE(Gunzip(dir_.File(backup + ".gz")) == content);  // 200000 bytes: not printed
  }
}

// A full disk or a file size limit cuts a line short: the file goes back to
// where the line began, and the next line starts a line of its own. Also
// after the file was emptied underneath the writer (an operator's
// "> mqttLogs.log" to free a full disk): the line is taken back from where
// it really began, and the file is not stretched back to the size the
// writer had counted (with zero bytes where the old lines were).
TEST_F(RotatingWriterTest, FailedWriteLeavesNoPartOfTheLine) {
  struct Case {
    const char* first;
    bool emptied;       // the file is emptied after the first line
    rlim_t stop_at;     // the second line stops at this byte
    const char* want;
  };
  const Case cases[] = {
      {"time=1 level=info msg=first\n", false, 40,
       "time=1 level=info msg=first\ntime=3 level=info msg=third\n"},
      {"time=1 level=info msg=\"a first, longer line\"\n", true, 10, "time=3 level=info msg=third\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string path = dir_.File("mqttLogs.log");
    std::filesystem::remove(path);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // In a child: the limit is the whole process's.
      ::signal(SIGXFSZ, SIG_IGN);
      RotatingWriterOptions options = Options(kMaxLogFileSize);
      options.compress = false;
      RotatingWriter writer(options);
      int failures = 0;
      if (!writer.Write(c.first).ok()) ::_exit(10);
      if (c.emptied && ::truncate(path.c_str(), 0) != 0) ::_exit(13);
      struct rlimit limit;
      ::getrlimit(RLIMIT_FSIZE, &limit);
      rlimit small = limit;
      small.rlim_cur = c.stop_at;
      ::setrlimit(RLIMIT_FSIZE, &small);
      if (!writer.Write("time=2 level=info msg=second line\n").ok()) ++failures;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      if (!writer.Write("time=3 level=info msg=third\n").ok()) ::_exit(11);
      ::_exit(failures == 1 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(QuoteGo(ReadFile(path)), QuoteGo(c.want));
  }
}

TEST_F(RotatingWriterTest, CleanupRemovesBackupsOlderThanThirtyDays) {
  const std::string fresh = Backup(kNow - absl::Hours(29 * 24));
  const std::string old_plain = Backup(kNow - absl::Hours(30 * 24) - absl::Milliseconds(1));
  const std::string old_gz = Backup(kNow - absl::Hours(40 * 24)) + ".gz";
  for (const std::string& name : {fresh, old_plain, old_gz}) WriteFile(dir_.File(name), "x");

  RotatingWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("line\n").ok());
  writer.WaitForCleanup();
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"mqttLogs.log", fresh + ".gz"}));
}

// Lines from several threads across many rotations and compressions: every
// line ends up whole in exactly one file.
TEST_F(RotatingWriterTest, ConcurrentLinesSurviveRotationWhole) {
  std::atomic<int64_t> ticks{0};
  RotatingWriterOptions options = Options(1000);
  options.max_backups = 1000;
  options.clock = [&] { return kNow + absl::Milliseconds(ticks.fetch_add(1)); };
  constexpr int kThreads = 4, kLines = 300;
  {
    RotatingWriter writer(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(writer.Write(absl::StrCat("thread ", t, " line ", i, " ", std::string(i % 40, '.'), "\n")).ok());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    writer.WaitForCleanup();
  }
  std::map<std::string, int> seen;
  int files = 0;
  for (const std::string& name : ListDir(dir_.path())) {
    const std::string text =
        name.ends_with(".gz") ? Gunzip(dir_.File(name)) : ReadFile(dir_.File(name));
    EXPECT_LE(text.size(), 1000u) << name;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
    for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) ++seen[std::string(line)];
    ++files;
  }
  EXPECT_GT(files, 10);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
}

// An unprivileged user who may write the log directory plants links and
// files there. Whatever the writer and its clean-up do, nothing outside the
// directory and none of the planted entries changes (content, mode, owner).
TEST_F(RotatingWriterTest, PlantedEntriesCannotReachOtherFiles) {
  // Stands for the attacker; only root can give files to another user.
  const bool as_root = ::geteuid() == 0;
  constexpr uid_t kOtherUid = 65534;
  const std::string old_backup = Backup(kNow - absl::Hours(1));
  struct Planted {
    std::string name;
    enum { kLink, kFile, kFifo } kind;
    std::string text;  // link: the name in the outside directory; file: its content
  };
  struct Case {
    std::string title;
    std::vector<Planted> planted;
    std::string write_error;  // after "can't open new logfile: open <file>: "; empty: the line is written
    std::string own_backup = "";  // content of a backup of the daemon's own under the planted names
  };
  const std::vector<Case> cases = {
      {"log file links to a secret", {{"mqttLogs.log", Planted::kLink, "secret"}},
       "too many levels of symbolic links"},
      {"log file is a dangling link", {{"mqttLogs.log", Planted::kLink, "created"}},
       "too many levels of symbolic links"},
      {"log file is a FIFO", {{"mqttLogs.log", Planted::kFifo, ""}}, "not a regular file"},
      {"backup name links to a secret", {{old_backup, Planted::kLink, "secret"}}, ""},
      {"backup name links to a secret, its .gz planted",
       {{old_backup, Planted::kLink, "secret"}, {old_backup + ".gz", Planted::kFile, ""}}, ""},
      {"planted backup, its .gz links to a secret",
       {{old_backup, Planted::kFile, "planted backup\n"}, {old_backup + ".gz", Planted::kLink, "secret"}}, ""},
      {"planted .gz beside a real backup", {{old_backup + ".gz", Planted::kFile, "mine"}}, "",
       "real backup\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    now_ = kNow;
    TempDir outside;
    WriteFile(outside.File("secret"), "root only\n");
    ASSERT_EQ(::chmod(outside.File("secret").c_str(), 0600), 0);
    for (const std::string& name : ListDir(dir_.path())) ::unlink(dir_.File(name).c_str());
    if (!c.own_backup.empty()) WriteFile(dir_.File(old_backup), c.own_backup);
    for (const Planted& p : c.planted) {
      const std::string path = dir_.File(p.name);
      switch (p.kind) {
        case Planted::kLink:
          ASSERT_EQ(::symlink(outside.File(p.text).c_str(), path.c_str()), 0);
          break;
        case Planted::kFile:
          WriteFile(path, p.text);
          ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
          break;
        case Planted::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
          break;
      }
      if (as_root) {
        ASSERT_EQ(::lchown(path.c_str(), kOtherUid, kOtherUid), 0);
      }
    }
    std::map<std::string, std::string> before;
    for (const std::string& name : ListDir(outside.path())) before[outside.File(name)] = Describe(outside.File(name));
    for (const Planted& p : c.planted) before[dir_.File(p.name)] = Describe(dir_.File(p.name));

    {
      RotatingWriter writer(Options(100));
      const absl::Status first = writer.Write("first line\n");
      if (c.write_error.empty()) {
        EXPECT_TRUE(first.ok()) << first;
        now_ += absl::Seconds(1);
        EXPECT_TRUE(writer.Write(std::string(99, 'x') + "\n").ok());  // rotates
      } else {
        EXPECT_EQ(first.message(),
                  absl::StrCat("can't open new logfile: open ", dir_.File("mqttLogs.log"), ": ", c.write_error));
      }
      writer.WaitForCleanup();
    }

    std::map<std::string, std::string> after;
    for (const std::string& name : ListDir(outside.path())) after[outside.File(name)] = Describe(outside.File(name));
    for (const Planted& p : c.planted) after[dir_.File(p.name)] = Describe(dir_.File(p.name));
    EXPECT_EQ(after, before);
    if (c.write_error.empty()) {
      // The first line went to a backup of its own; it is compressed unless
      // a planted entry holds the .gz name.
      EXPECT_EQ(Gunzip(dir_.File(Backup(kNow + absl::Seconds(1)) + ".gz")), "first line\n");
    }
    if (!c.own_backup.empty()) {
      EXPECT_EQ(ReadFile(dir_.File(old_backup)), c.own_backup);  // stays uncompressed
    }
  }
}

// A hard link needs no following: the entry under the log file's name or a
// backup's name is the other file itself.
TEST_F(RotatingWriterTest, HardLinkedEntriesAreNeitherAppendedToNorCopied) {
  const std::string old_backup = Backup(kNow - absl::Hours(1));
  for (const std::string& planted : {std::string("mqttLogs.log"), old_backup}) {
    SCOPED_TRACE(planted);
    now_ = kNow;
    TempDir outside;
    WriteFile(outside.File("secret"), "root only\n");
    ASSERT_EQ(::chmod(outside.File("secret").c_str(), 0600), 0);
    for (const std::string& name : ListDir(dir_.path())) ::unlink(dir_.File(name).c_str());
    if (::link(outside.File("secret").c_str(), dir_.File(planted).c_str()) != 0) {
      GTEST_SKIP() << "no hard link from " << dir_.path() << " to " << outside.path() << ": " << strerror(errno);
    }
    const std::string secret = Describe(outside.File("secret"));

    {
      RotatingWriter writer(Options(100));
      ASSERT_TRUE(writer.Write("first line\n").ok());
      writer.WaitForCleanup();
    }

    EXPECT_EQ(Describe(outside.File("secret")), secret);
    EXPECT_EQ(ReadFile(dir_.File("mqttLogs.log")), "first line\n");
    // The planted name, or the backup the log file's name was moved to,
    // still names the outside file, uncompressed.
    const std::string moved = planted == "mqttLogs.log" ? Backup(kNow) : planted;
    struct stat st;
    ASSERT_EQ(::lstat(dir_.File(moved).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_FALSE(ListDir(dir_.path()).contains(moved + ".gz"));
  }
}

}  // namespace
}  // namespace gateway::logger
