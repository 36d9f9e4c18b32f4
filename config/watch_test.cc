/*
 * Checks the config file watch in two layers. The table tests call the path, decision and mask
 * helpers directly, so each rule is tried without a file system. The FileWatchTest cases run
 * StartFileWatch on a real temp directory: Start() installs hooks that record what they see, the
 * test then touches files, and Ended() or Change() waits for the outcome. Hooks and test body
 * share the recorded fields under mu_, and the files have to be in place before Start(), or their
 * creation could count as an event. The death test covers a watcher that cannot be made.
 */
#include "config/watch.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::config {
namespace {

using ::gateway::testing::Eventually;
using ::gateway::testing::TempDir;
using ::gateway::testing::WriteFile;

// A ".." at the root is dropped, so "/../a" gives "/a", while a leading ".." of a relative path
// has nothing to cancel and stays: "../a/b/.." gives "../a". A path that cancels out entirely,
// like "a/..", becomes ".".
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/etc/tarvo-gateway/mqttConfig.yaml", "/etc/tarvo-gateway/mqttConfig.yaml"},
      {"/etc/tarvo-gateway//mqttConfig.yaml", "/etc/tarvo-gateway/mqttConfig.yaml"},
      {"/etc/./tarvo-gateway/x/../mqttConfig.yaml", "/etc/tarvo-gateway/mqttConfig.yaml"},
      {"/etc/tarvo-gateway/", "/etc/tarvo-gateway"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"", "."},
      {"a/..", "."},
      {"../a/b/..", "../a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(DirOf("/etc/tarvo-gateway/mqttConfig.yaml"), "/etc/tarvo-gateway");
  // The root keeps its slash as a directory, and a bare file name belongs to ".", so the result
  // can be used as a directory in both cases.
  EXPECT_EQ(DirOf("/mqttConfig.yaml"), "/");
  EXPECT_EQ(DirOf("mqttConfig.yaml"), ".");
}

// The two targets matter as much as the event: with a recorded and b current, even an attribute
// event on another file is a change, and a deletion of the config name is a change instead of the
// end.
TEST(DecideWatchEventTest, Table) {
  const std::string cfg = "/etc/tarvo-gateway/mqttConfig.yaml";
  const std::string other = "/etc/tarvo-gateway/other.yaml";
  const std::string a = "/data/a.yaml";
  const std::string b = "/data/b.yaml";
  struct Case {
    const char* name;
    std::string path;
    uint32_t kinds;
    std::string recorded;
    std::string current;
    WatchAction want;
  } cases[] = {
      {"write in place", cfg, kModified, cfg, cfg, WatchAction::kChange},
      {"created or moved onto the name", cfg, kCreated, cfg, cfg, WatchAction::kChange},
      {"path compared cleaned", "/etc/tarvo-gateway//./mqttConfig.yaml", kModified, cfg, cfg,
       WatchAction::kChange},
      {"permissions or time stamps", cfg, kAttributes, cfg, cfg, WatchAction::kIgnore},
      {"moved away", cfg, kMovedAway, cfg, "", WatchAction::kIgnore},
      {"deleted", cfg, kRemoved, cfg, "", WatchAction::kEnd},
      {"deleted and unresolvable since set-up", cfg, kRemoved, "", "", WatchAction::kEnd},
      {"deleted link, new one already elsewhere", cfg, kRemoved, a, b, WatchAction::kChange},
      {"another file written", other, kModified, cfg, cfg, WatchAction::kIgnore},
      {"another file deleted", other, kRemoved, cfg, cfg, WatchAction::kIgnore},
      {"a prefix of the name is not the name", cfg + ".swp", kModified, cfg, cfg,
       WatchAction::kIgnore},
      {"another link replaced, target moved", "/etc/tarvo-gateway/link", kCreated, a, b,
       WatchAction::kChange},
      {"any event once the target differs", other, kAttributes, a, b, WatchAction::kChange},
      {"target unresolvable now", other, kRemoved, a, "", WatchAction::kIgnore},
      {"target resolvable again", other, kCreated, "", a, WatchAction::kChange},
      {"the directory itself removed", "/etc/tarvo-gateway", kRemoved, cfg, "",
       WatchAction::kIgnore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideWatchEvent(FileEvent{c.path, c.kinds}, cfg, c.recorded, c.current), c.want)
        << c.name;
  }
}

TEST(KindsOfTest, OnlyTheWatchedNotificationsCarryKinds) {
  EXPECT_EQ(KindsOf(kWatchMask), kCreated | kModified | kRemoved | kMovedAway | kAttributes);
  // Bits outside the watch mask must map to no kind at all, so such a notification cannot pass for
  // a change or a removal.
  EXPECT_EQ(KindsOf(~kWatchMask), 0u);
}

// A live watch over a temp directory; records what the hooks see.
class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("mqttConfig.yaml");
    WriteFile(path_, "plant: A\n");
  }

  // The path is captured by value because the hook can be called after this function has returned;
  // the other hooks capture the fixture and lock mu_ before touching its fields.
  void Start(std::string found) {
    FileWatchHooks hooks;
    hooks.search = [found]() -> absl::StatusOr<std::string> {
      if (found.empty()) return absl::NotFoundError("Config File \"mqttConfig\" Not Found");
      return found;
    };
    hooks.reread = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++rereads_;
    };
    hooks.on_change = [this](const FileEvent& event) {
      std::lock_guard<std::mutex> lock(mu_);
      changes_.push_back(event);
      // Keeps the count as it stood when the change arrived; the final count alone could not show
      // that the reread came first.
      rereads_at_change_ = rereads_;
    };
    hooks.on_end = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    };
    StartFileWatch(std::move(hooks));
  }

  bool Ended() {
    return Eventually(
        [this] {
          std::lock_guard<std::mutex> lock(mu_);
          return ended_;
        },
        absl::Seconds(5));
  }

  // The change that ended the watch, once there is one.
  std::optional<FileEvent> Change() {
    // Waiting for the end first means the list is read once the watch is over. Callers get nullopt
    // both when the wait runs out and when the watch ended without a change.
    if (!Ended()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    if (changes_.empty()) return std::nullopt;
    return changes_.front();
  }

  TempDir dir_;
  std::string path_;
  std::mutex mu_;
  std::vector<FileEvent> changes_;
  int rereads_ = 0;
  // Starts at -1 so that "no change seen" differs from 0, a change reported before any reread.
  int rereads_at_change_ = -1;
  bool ended_ = false;
};

// Append mode writes into the existing file instead of replacing it, and creates the file when the
// name is gone. A failed ASSERT here leaves only this helper, not the calling test.
void Append(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

TEST_F(FileWatchTest, WriteInPlaceIsAChangeAfterOneReread) {
  Start(path_);
  Append(path_, "plant: B\n");
  std::optional<FileEvent> change = Change();
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->path, CleanPath(path_));
  EXPECT_TRUE(change->kinds & kModified);
  // The value is 1 only if exactly one reread ran before on_change; a reread that came afterwards
  // would leave 0.
  EXPECT_EQ(rereads_at_change_, 1);
}

TEST_F(FileWatchTest, MovingANewFileOntoTheNameIsAChange) {
  Start(path_);
  // The temporary file sits in the watched directory, so its own creation and writing also raise
  // events, and these must not end the watch before the rename does.
  WriteFile(dir_.File("mqttConfig.yaml.tmp"), "plant: B\n");
  ASSERT_EQ(std::rename(dir_.File("mqttConfig.yaml.tmp").c_str(), path_.c_str()), 0);
  std::optional<FileEvent> change = Change();
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->path, CleanPath(path_));
  EXPECT_EQ(change->kinds, kCreated);
}

// Events that are not a change are followed by a write of the file: the
// write must be what ends the watch, not the event before it.
TEST_F(FileWatchTest, EventsThatAreNoChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& path)> act;
  } cases[] = {
      {"permissions", [](auto&, auto& p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }},
      {"time stamps", [](auto&, auto& p) { ASSERT_EQ(utime(p.c_str(), nullptr), 0); }},
      {"another file written", [](auto& d, auto&) { WriteFile(d + "other.yaml", "x: 1\n"); }},
      {"another file deleted",
       [](auto& d, auto&) {
         WriteFile(d + "other.yaml", "x: 1\n");
         ASSERT_EQ(unlink((d + "other.yaml").c_str()), 0);
       }},
      {"file moved away",
       [](auto& d, auto& p) { ASSERT_EQ(std::rename(p.c_str(), (d + "saved.yaml").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("mqttConfig.yaml");
    WriteFile(path, "plant: A\n");
    {
      // The fixture is shared by all cases, so the last outcome is cleared before the next watch
      // starts. With ended_ still true, Ended() would return at once and Change() would find an
      // empty list.
      std::lock_guard<std::mutex> lock(mu_);
      changes_.clear();
      ended_ = false;
    }
    Start(path);
    c.act(dir.path(), path);
    Append(path, "plant: B\n");
    std::optional<FileEvent> change = Change();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->path, CleanPath(path));
    // Rules out the kinds the earlier actions cause, without fixing the kind of the write: after
    // "file moved away" the append creates the name anew, so kCreated is as valid as kModified.
    EXPECT_EQ(change->kinds & (kAttributes | kMovedAway | kRemoved), 0u);
  }
}

TEST_F(FileWatchTest, DeletingTheFileEndsTheWatch) {
  Start(path_);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_TRUE(Ended());
  WriteFile(path_, "plant: B\n");  // the watcher is closed: nothing can see this
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(changes_.empty());
  // Ending by deletion must not trigger a reread either, as there is no file left to read.
  EXPECT_EQ(rereads_, 0);
}

TEST_F(FileWatchTest, NoFileMeansNoWatch) {
  Start("");
  // Reads the flag directly instead of through Ended(), whose polling would hide an on_end that
  // came late.
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(ended_);  // already when StartFileWatch returned
}

TEST_F(FileWatchTest, SymlinkReplacedSoItResolvesElsewhere) {
  // mqttConfig.yaml -> current -> a.yaml; "current" is swapped to b.yaml.
  WriteFile(dir_.File("a.yaml"), "plant: A\n");
  WriteFile(dir_.File("b.yaml"), "plant: B\n");
  // symlink() fails on a name that exists, so the plain file from SetUp() has to go first.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(symlink("current", path_.c_str()), 0);
  ASSERT_EQ(symlink("a.yaml", dir_.File("current").c_str()), 0);
  Start(path_);
  ASSERT_EQ(symlink("b.yaml", dir_.File("next").c_str()), 0);
  // Renaming over "current" swaps the link in one step, so the chain resolves to a.yaml or b.yaml
  // at every moment and never to nothing. The config name itself is not touched.
  ASSERT_EQ(std::rename(dir_.File("next").c_str(), dir_.File("current").c_str()), 0);
  // The target is resolved when an event is handled, so the creation of
  // "next" may already see the new target: any event may be the trigger.
  EXPECT_TRUE(Change().has_value());
}

TEST_F(FileWatchTest, SymlinkDeletedEndsTheWatch) {
  WriteFile(dir_.File("a.yaml"), "plant: A\n");
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(symlink("a.yaml", path_.c_str()), 0);
  Start(path_);
  // Removes only the link; a.yaml stays, yet the watch must end because the config name is gone.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_TRUE(Ended());
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(changes_.empty());
}

TEST(FileWatchDeathTest, NoWatcherExitsWithStatusOneSilently) {
  // The threadsafe style starts the test binary afresh for the child process instead of continuing
  // from a bare fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FileWatchHooks hooks;
  hooks.make_watcher = []() -> absl::StatusOr<std::unique_ptr<Inotify>> {
    return absl::ResourceExhaustedError("too many open files");
  };
  hooks.search = []() -> absl::StatusOr<std::string> { return std::string("/nonexistent"); };
  hooks.on_change = [](const FileEvent&) {};
  // The pattern is matched against the child's stderr, so "^$" demands that nothing is printed,
  // not even the status message from make_watcher.
  EXPECT_EXIT(StartFileWatch(std::move(hooks)), ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace gateway::config
