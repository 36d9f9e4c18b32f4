/*
 * Checks ReplaceFile and ReadWholeFile against real files, links, directories and a FIFO in a
 * TempDir, with no file system mock. A write test sets up the path, calls ReplaceFile, then
 * compares the error text, the content and the state left on disk; the directory listing is what
 * reveals a leftover temporary file. FileSizeLimit provokes a write error by changing process-wide
 * settings, so it must live no longer than the call under test. Some expectations depend on
 * whether the tests run as root or under /tmp, and are conditional for that reason.
 */
#include "config/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::config {
namespace {

using ::gateway::testing::ReadFile;
using ::gateway::testing::TempDir;
using ::gateway::testing::WriteFile;
using ::testing::UnorderedElementsAreArray;

// The error text of a write; "" when it succeeded.
std::string ErrorText(const std::optional<WriteError>& error) {
  return error.has_value() ? std::string(error->status.message()) : "";
}

// Dot files are listed too, so a leftover ".mqttConfig.yaml.tmp-XXXXXX" would show up as an extra
// name. Subdirectories are named but not entered.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Looks at the path itself: for a link it returns the link's own data, not the target's. A failed
// call marks the test failed and returns a zeroed struct.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// With an error code the call does not throw: a path that is no longer a link gives "", which
// fails the comparison instead of ending the test.
std::string LinkText(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Makes every write beyond `bytes` of any file fail with EFBIG while it
// lives (the signal that would end the process is ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored before the limit drops, so there is no moment in which an oversized write could kill
    // the process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse order: the limit goes back up while the signal is still ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_;
};

TEST(ReplaceFileTest, NewFileIsOwnerOnly) {
  TempDir dir;
  const std::string path = dir.File("mqttConfig.yaml");
  ASSERT_EQ(ErrorText(ReplaceFile(path, "a: 1\n", ReplaceMode::kReplace)), "");
  EXPECT_EQ(ReadFile(path), "a: 1\n");
  EXPECT_EQ(Lstat(path).st_mode & 07777, 0600);
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAreArray({"mqttConfig.yaml"}));
}

TEST(ReplaceFileTest, ExistingFileKeepsModeAndOwner) {
  TempDir dir;
  const std::string path = dir.File("mqttConfig.yaml");
  WriteFile(path, "old\n");
  // 0640 differs from the 0600 of a new file, so a kept mode can be told from the default.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Giving a file to another owner needs root, so the owner and group are checked only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  }
  // Both files exist at once until the rename, so the new one cannot reuse this inode number; an
  // equal number would mean the old file was rewritten.
  const ino_t old_inode = Lstat(path).st_ino;

  ASSERT_EQ(ErrorText(ReplaceFile(path, "new\n", ReplaceMode::kReplace)), "");
  const struct stat st = Lstat(path);
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(st.st_mode & 07777, 0640);
  EXPECT_NE(st.st_ino, old_inode) << "written in place";
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAreArray({"mqttConfig.yaml"}));
}

// A configuration file that is a link (through further links, relative
// or not) is written through to its target; every link stays as it was.
TEST(ReplaceFileTest, LinksAreWrittenThrough) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("real"));
  const std::string path = dir.File("mqttConfig.yaml");
  WriteFile(dir.File("real/config.yaml"), "old\n");
  ASSERT_EQ(::chmod(dir.File("real/config.yaml").c_str(), 0640), 0);
  // The chain is mqttConfig.yaml, current, real/link, real/config.yaml. Each relative text counts
  // from the directory of its own link, so "../real/./config.yaml" starts in real, not in the
  // directory of the path given.
  ASSERT_EQ(::symlink("current", path.c_str()), 0);
  ASSERT_EQ(::symlink("./real/link", dir.File("current").c_str()), 0);
  ASSERT_EQ(::symlink("../real/./config.yaml", dir.File("real/link").c_str()), 0);

  ASSERT_EQ(ErrorText(ReplaceFile(path, "new\n", ReplaceMode::kReplace)), "");
  EXPECT_EQ(ReadFile(dir.File("real/config.yaml")), "new\n");
  EXPECT_EQ(Lstat(dir.File("real/config.yaml")).st_mode & 07777, 0640);
  EXPECT_EQ(LinkText(path), "current");
  EXPECT_EQ(LinkText(dir.File("current")), "./real/link");
  EXPECT_EQ(LinkText(dir.File("real/link")), "../real/./config.yaml");
  // The temporary file is made beside the resolved target, so a leftover would be here and not
  // next to the first link.
  EXPECT_THAT(Names(dir.File("real")), UnorderedElementsAreArray({"config.yaml", "link"}));

  // An absolute link text restarts at "/", so every directory down to the
  // target counts, and the temporary directory is writable by others.
  ASSERT_EQ(::symlink(dir.File("real/config.yaml").c_str(), dir.File("absolute").c_str()), 0);
  // The message names the first directory refused on the way down from "/". It can be predicted
  // only when that is /tmp, so other locations skip the check.
  if (dir.path().rfind("/tmp/", 0) == 0 && (Lstat("/tmp").st_mode & 02) != 0) {
    EXPECT_EQ(ErrorText(ReplaceFile(dir.File("absolute"), "x\n", ReplaceMode::kReplace)),
              "open " + dir.File("absolute") + ": symbolic link not followed: /tmp is writable by group or others");
  }
  EXPECT_EQ(ReadFile(dir.File("real/config.yaml")), "new\n");

  // A dangling link: its target is created, owner-only.
  ASSERT_EQ(::symlink("made.yaml", dir.File("dangling").c_str()), 0);
  ASSERT_EQ(ErrorText(ReplaceFile(dir.File("dangling"), "x\n", ReplaceMode::kReplace)), "");
  EXPECT_EQ(ReadFile(dir.File("made.yaml")), "x\n");
  EXPECT_EQ(Lstat(dir.File("made.yaml")).st_mode & 07777, 0600);
  EXPECT_EQ(LinkText(dir.File("dangling")), "made.yaml");

  // A loop of links is an error, not a hang.
  ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);
  // CheckTrustedLinks gives up at the 41st link, before FollowLinks is called, and reports the
  // path as given.
  std::optional<WriteError> error = ReplaceFile(dir.File("loop"), "x\n", ReplaceMode::kReplace);
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->status.message(), "open " + dir.File("loop") + ": too many levels of symbolic links");
}

// Each failure leaves what was at the path byte for byte and no temporary
// file behind.
TEST(ReplaceFileTest, FailuresLeaveThePreviousFile) {
  TempDir dir;
  const std::string path = dir.File("mqttConfig.yaml");
  const std::string old_content = "broker:\n    mqtt_host: broker.cust\n";
  const auto reset = [&] {
    std::filesystem::remove_all(path);
    WriteFile(path, old_content);
  };

  reset();
  {
    // Of the 100 bytes, the first write stores 16 and returns that short count; WriteAll goes on
    // from there and its second write fails with EFBIG. The block ends the limit before reset()
    // runs again, as the 35 bytes of old_content would not fit under it either.
    FileSizeLimit limit(16);  // as a full disk or a quota would
    std::optional<WriteError> error = ReplaceFile(path, std::string(100, 'x'), ReplaceMode::kReplace);
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->step, WriteStep::kWrite);
    EXPECT_EQ(error->status.message(), "write " + path + ": file too large");
  }
  EXPECT_EQ(ReadFile(path), old_content);
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAreArray({"mqttConfig.yaml"}));

  reset();
  // The clash is noticed only at the final move: the content is already in the temporary file,
  // which the TempFile destructor then removes. The failure is still worded as an "open" error.
  std::optional<WriteError> exists = ReplaceFile(path, "new\n", ReplaceMode::kCreateNew);
  ASSERT_NE(exists, std::nullopt);
  EXPECT_EQ(exists->status.message(), "open " + path + ": file exists");
  EXPECT_EQ(ReadFile(path), old_content);
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAreArray({"mqttConfig.yaml"}));

  // Creating never goes through a link, not even a dangling one.
  ASSERT_EQ(::symlink("elsewhere", dir.File("link").c_str()), 0);
  std::optional<WriteError> linked = ReplaceFile(dir.File("link"), "new\n", ReplaceMode::kCreateNew);
  ASSERT_NE(linked, std::nullopt);
  EXPECT_EQ(linked->status.message(), "open " + dir.File("link") + ": file exists");
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
  // Removed so that the listing below again expects a single name.
  ASSERT_EQ(::unlink(dir.File("link").c_str()), 0);

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::optional<WriteError> directory = ReplaceFile(path, "new\n", ReplaceMode::kReplace);
  ASSERT_NE(directory, std::nullopt);
  EXPECT_EQ(directory->status.message(), "open " + path + ": is a directory");
  // A rename into the directory, or a temporary file inside it, would show here.
  EXPECT_TRUE(std::filesystem::is_empty(path));
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAreArray({"mqttConfig.yaml"}));

  // The directory check lets a missing directory pass, so in both modes the error comes from
  // creating the temporary file.
  const std::string absent = dir.File("absent/mqttConfig.yaml");
  for (ReplaceMode mode : {ReplaceMode::kReplace, ReplaceMode::kCreateNew}) {
    std::optional<WriteError> missing = ReplaceFile(absent, "new\n", mode);
    ASSERT_NE(missing, std::nullopt);
    EXPECT_EQ(missing->status.message(), "open " + absent + ": no such file or directory");
  }
}

// Without root, a file its owner made read-only is not replaced through the
// writable directory.
TEST(ReplaceFileTest, ReadOnlyFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  TempDir dir;
  const std::string path = dir.File("mqttConfig.yaml");
  WriteFile(path, "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // The refusal comes from the access check on the existing file, made before a temporary file is
  // created.
  std::optional<WriteError> error = ReplaceFile(path, "new\n", ReplaceMode::kReplace);
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->status.message(), "open " + path + ": permission denied");
  EXPECT_EQ(ReadFile(path), "old\n");
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAreArray({"mqttConfig.yaml"}));
}

// Whatever sits at the name, the read returns at once: only a regular file
// of bounded size is read.
TEST(ReadWholeFileTest, ReadsOnlyBoundedRegularFiles) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Refused while the link is being resolved, so the endless device is never opened. The FIFO is
  // no link: it is opened without waiting for a writer and turned away by its type.
  ASSERT_EQ(::symlink("/dev/zero", dir.File("zero").c_str()), 0);
  std::filesystem::create_directory(dir.File("dir"));
  const std::string big = dir.File("big");
  WriteFile(big, "");
  // Growing the file by resizing fills it with zero bytes without writing them out. The two sizes
  // sit on either side of the bound: 4194305 bytes fail, while exactly 4194304 are still read.
  std::filesystem::resize_file(big, kMaxConfigFileSize + 1);
  const std::string largest = dir.File("largest");
  WriteFile(largest, "");
  std::filesystem::resize_file(largest, kMaxConfigFileSize);

  const struct {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {dir.File("zero"), "open " + dir.File("zero") + ": symbolic link not followed: /dev/zero is writable by group or others"},
      {dir.File("dir"), "read " + dir.File("dir") + ": is a directory"},
      {big, "read " + big + ": file larger than 4194304 bytes"},
      {dir.File("none"), "open " + dir.File("none") + ": no such file or directory"},
      {largest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<std::string> read = ReadWholeFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.status();
      EXPECT_EQ(read->size(), std::filesystem::file_size(c.path));
    } else {
      // If the read succeeded unexpectedly, the status is OK with an empty message, so the
      // comparison fails cleanly.
      EXPECT_EQ(read.status().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace gateway::config
