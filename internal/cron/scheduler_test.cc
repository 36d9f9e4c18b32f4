#include "internal/cron/scheduler.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "internal/cron/fake_clock.h"
#include "tests/testing/testing.h"

namespace gateway::cron {
namespace {

using ::gateway::testing::Eventually;

constexpr absl::Duration kTimeout = absl::Seconds(10);

absl::Time Utc(int h, int m, int s, int64_t ms = 0) {
  return absl::FromCivil(absl::CivilSecond(2026, 3, 4, h, m, s), absl::UTCTimeZone()) + absl::Milliseconds(ms);
}

// Runs of a job, counted. Shared with the run threads, which may outlive a
// test, so it is held by a shared_ptr.
struct Runs {
  absl::Mutex mu;
  int started ABSL_GUARDED_BY(mu) = 0;
  int active ABSL_GUARDED_BY(mu) = 0;
  bool release ABSL_GUARDED_BY(mu) = true;

  int Started() {
    absl::MutexLock lock(&mu);
    return started;
  }
  int Active() {
    absl::MutexLock lock(&mu);
    return active;
  }
  void Hold(bool hold) {
    absl::MutexLock lock(&mu);
    release = !hold;
  }
};

Scheduler::Job CountingJob(std::shared_ptr<Runs> runs) {
  return [runs] {
    absl::MutexLock lock(&runs->mu);
    ++runs->started;
    ++runs->active;
    runs->mu.Await(absl::Condition(&runs->release));
    --runs->active;
  };
}

class SchedulerTest : public ::testing::Test {
 protected:
  bool WaitsUntil(absl::Time t) {
    return Eventually([&] { return clock_.WaitingUntil() == t; }, kTimeout);
  }

  FakeClock clock_{Utc(10, 0, 0)};
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

TEST_F(SchedulerTest, RunsOncePerActivationAndNeverAtStart) {
  Scheduler scheduler(&clock_);
  ASSERT_TRUE(scheduler.AddJob("TZ=UTC */5 * * * * *", CountingJob(runs_)).ok());
  scheduler.Start();
  // Started exactly on an activation: the first run is the next one.
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 5)));
  EXPECT_EQ(runs_->Started(), 0);

  clock_.Set(Utc(10, 0, 5));
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 10)));
  EXPECT_TRUE(Eventually([&] { return runs_->Started() == 1; }, kTimeout));

  // Woken late, past several activations: one run, and the next activation
  // counts from the moment of waking.
  clock_.Set(Utc(10, 0, 37, 250));
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 40)));
  EXPECT_TRUE(Eventually([&] { return runs_->Started() == 2; }, kTimeout));
  EXPECT_EQ(runs_->Started(), 2);
}

TEST_F(SchedulerTest, RunsOverlapAndNeverDelayActivations) {
  runs_->Hold(true);
  Scheduler scheduler(&clock_);
  ASSERT_TRUE(scheduler.AddJob("@every 1s", CountingJob(runs_)).ok());
  scheduler.Start();
  for (int s = 1; s <= 3; ++s) {
    ASSERT_TRUE(WaitsUntil(Utc(10, 0, s)));
    clock_.Set(Utc(10, 0, s));
  }
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 4)));
  EXPECT_TRUE(Eventually([&] { return runs_->Active() == 3; }, kTimeout));
  runs_->Hold(false);
  EXPECT_TRUE(Eventually([&] { return runs_->Active() == 0; }, kTimeout));
}

TEST_F(SchedulerTest, FixedDelayCountsFromTheStartCutToTheSecond) {
  clock_.Set(Utc(10, 0, 0, 700));
  Scheduler scheduler(&clock_);
  ASSERT_TRUE(scheduler.AddJob("@every 90s", CountingJob(runs_)).ok());
  scheduler.Start();
  EXPECT_TRUE(WaitsUntil(Utc(10, 1, 30)));
}

TEST_F(SchedulerTest, RejectedExpressionAddsNoJob) {
  Scheduler scheduler(&clock_);
  EXPECT_FALSE(scheduler.AddJob("5 * * * *", CountingJob(runs_)).ok());
  EXPECT_FALSE(scheduler.AddJob("", CountingJob(runs_)).ok());
  scheduler.Start();
  EXPECT_TRUE(WaitsUntil(absl::InfiniteFuture()));
}

TEST_F(SchedulerTest, ScheduleWithoutActivationNeverRuns) {
  Scheduler scheduler(&clock_);
  ASSERT_TRUE(scheduler.AddJob("TZ=UTC 0 0 0 30 2 *", CountingJob(runs_)).ok());
  scheduler.Start();
  EXPECT_TRUE(WaitsUntil(absl::InfiniteFuture()));
}

TEST_F(SchedulerTest, JobAddedWhileRunningIsScheduled) {
  Scheduler scheduler(&clock_);
  scheduler.Start();
  ASSERT_TRUE(WaitsUntil(absl::InfiniteFuture()));
  absl::StatusOr<int> first = scheduler.AddJob("TZ=UTC 30 * * * * *", CountingJob(runs_));
  absl::StatusOr<int> second = scheduler.AddJob("TZ=UTC 20 * * * * *", CountingJob(runs_));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 20)));
  clock_.Set(Utc(10, 0, 20));
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 30)));
  EXPECT_TRUE(Eventually([&] { return runs_->Started() == 1; }, kTimeout));
}

TEST_F(SchedulerTest, HeartbeatKeepsBeatingBesideActivations) {
  auto beats = std::make_shared<std::atomic<int>>(0);
  Scheduler scheduler(&clock_);
  scheduler.SetHeartbeat(absl::Seconds(15), [beats] { ++*beats; });
  ASSERT_TRUE(scheduler.AddJob("TZ=UTC 20 * * * * *", CountingJob(runs_)).ok());
  scheduler.Start();
  // One beat at start, then the loop wakes for whichever comes first.
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 15)));
  EXPECT_EQ(beats->load(), 1);
  clock_.Set(Utc(10, 0, 15));
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 20)));
  EXPECT_EQ(beats->load(), 2);
  clock_.Set(Utc(10, 0, 20));
  ASSERT_TRUE(WaitsUntil(Utc(10, 0, 30)));
  EXPECT_TRUE(Eventually([&] { return runs_->Started() == 1; }, kTimeout));
  EXPECT_EQ(beats->load(), 2);
}

// Threads of this process.
int CountThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(SchedulerTest, SteadyRunsReuseTheirThread) {
  const int threads_before_ = CountThreads();
  Scheduler scheduler(&clock_);
  ASSERT_TRUE(scheduler.AddJob("@every 1s", CountingJob(runs_)).ok());
  scheduler.Start();
  for (int s = 1; s <= 5; ++s) {
    ASSERT_TRUE(WaitsUntil(Utc(10, 0, s)));
    clock_.Set(Utc(10, 0, s));
    ASSERT_TRUE(Eventually([&] { return runs_->Started() == s && runs_->Active() == 0; }, kTimeout));
    // Let the finished worker go back to waiting before the next activation.
    absl::SleepFor(absl::Milliseconds(20));
  }
  EXPECT_EQ(CountThreads(), threads_before_ + 2);  // the loop and one worker
}

}  // namespace
}  // namespace gateway::cron
