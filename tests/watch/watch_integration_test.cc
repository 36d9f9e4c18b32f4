// The configuration watch in a real process: which changes of the
// configuration directory end it with status 1 and which leave it running.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway {
namespace {

using testing::Eventually;
using testing::Subprocess;
using testing::TempDir;
using testing::WriteFile;

constexpr char kChanged[] = "Config changed, restarting";

class WatchTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_->File("mqttConfig.yaml"); }

  // Starts the driver and waits until its watch is in place.
  void StartDriver() {
    driver_ = std::make_unique<Subprocess>(
        std::vector<std::string>{testing::BinaryPath("tests/watch/watch_driver")},
        std::map<std::string, std::string>{{"TARVO_GATEWAY_CONFIG_DIR", dir_->path()}});
    ASSERT_TRUE(driver_->WaitForOutput("watching", absl::Seconds(10), /*from_stdout=*/true))
        << driver_->Stderr();
  }

  void ExpectRestart() {
    EXPECT_EQ(driver_->Wait(absl::Seconds(10)), 1) << driver_->Stderr();
    EXPECT_NE(driver_->Stderr().find(kChanged), std::string::npos) << driver_->Stderr();
  }

  // Nothing can prove that an exit will never come; the driver must at
  // least stay up for a while after the event and say nothing.
  void ExpectStillRunning() {
    EXPECT_FALSE(Eventually([&] { return !driver_->Running(); }, absl::Milliseconds(1500)))
        << driver_->Stderr();
    EXPECT_EQ(driver_->Stderr().find(kChanged), std::string::npos) << driver_->Stderr();
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::unique_ptr<Subprocess> driver_;
};

TEST_F(WatchTest, WritingTheFileRestarts) {
  StartDriver();
  FILE* f = fopen(Path().c_str(), "a");
  ASSERT_NE(f, nullptr);
  fputs("plant: Other\n", f);
  fclose(f);
  ExpectRestart();
}

TEST_F(WatchTest, MovingANewFileOntoTheNameRestarts) {
  StartDriver();
  WriteFile(dir_->File(".mqttConfig.yaml.swp"), "plant: Other\n");
  ASSERT_EQ(rename(dir_->File(".mqttConfig.yaml.swp").c_str(), Path().c_str()), 0);
  ExpectRestart();
}

TEST_F(WatchTest, ReplacingALinkSoTheFileResolvesElsewhereRestarts) {
  // mqttConfig.yaml -> current -> a.yaml, then "current" is swapped to
  // b.yaml by moving a new link onto its name.
  WriteFile(dir_->File("a.yaml"), "");
  WriteFile(dir_->File("b.yaml"), "");
  ASSERT_EQ(symlink("current", Path().c_str()), 0);
  ASSERT_EQ(symlink("a.yaml", dir_->File("current").c_str()), 0);
  StartDriver();
  ASSERT_EQ(symlink("b.yaml", dir_->File("next").c_str()), 0);
  ASSERT_EQ(rename(dir_->File("next").c_str(), dir_->File("current").c_str()), 0);
  ExpectRestart();
}

TEST_F(WatchTest, MovingTheFileAwayThenANewOneInRestartsAtTheNewOne) {
  StartDriver();
  ASSERT_EQ(rename(Path().c_str(), dir_->File("saved.yaml").c_str()), 0);
  ExpectStillRunning();
  WriteFile(Path(), "plant: Other\n");
  ExpectRestart();
}

// Whatever is moved onto the name, the exit follows at once: the re-read
// neither waits for a FIFO's writer nor reads an endless device.
TEST_F(WatchTest, NoFileMovedOntoTheNameHoldsUpTheRestart) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = std::make_unique<TempDir>();
    StartDriver();
    const std::string made = dir_->File("incoming");
    c.make(made);
    ASSERT_EQ(rename(made.c_str(), Path().c_str()), 0);
    EXPECT_EQ(driver_->Wait(absl::Seconds(1)), 1) << driver_->Stderr();
    EXPECT_NE(driver_->Stderr().find(kChanged), std::string::npos) << driver_->Stderr();
    driver_->Stop();
  }
}

TEST_F(WatchTest, EventsThatLeaveItRunning) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string&)> act;
  } cases[] = {
      {"permissions", [](auto&, auto& p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }},
      {"time stamps", [](auto&, auto& p) { ASSERT_EQ(utime(p.c_str(), nullptr), 0); }},
      {"another file written", [](auto& d, auto&) { WriteFile(d.File("notes.txt"), "x\n"); }},
      // Deleting ends the watch, so a file written under the name later
      // is not noticed either.
      {"deleted, then written anew",
       [](auto&, auto& p) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         WriteFile(p, "plant: Other\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = std::make_unique<TempDir>();
    StartDriver();
    c.act(*dir_, Path());
    ExpectStillRunning();
    driver_->Stop();
  }
}

}  // namespace
}  // namespace gateway
