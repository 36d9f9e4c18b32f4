#include "internal/cron/scheduler.h"

#include <vector>

#include "gtest/gtest.h"
#include "internal/cron/fake_clock.h"
#include "internal/loop/fake_time_source.h"

namespace gateway::cron {
namespace {

absl::Time Utc(int h, int m, int s, int64_t ms = 0) {
  return absl::FromCivil(absl::CivilSecond(2026, 3, 4, h, m, s), absl::UTCTimeZone()) + absl::Milliseconds(ms);
}

// Wall time and the timers' monotonic time, moved together (or the wall
// clock alone, as when it is set).
class SchedulerTest : public ::testing::Test {
 protected:
  void AdvanceTo(absl::Time t) {
    const absl::Duration by = t - wall_;
    wall_ = t;
    clock_.Set(t);
    time_.Advance(absl::ToChronoNanoseconds(by));
  }
  void SetWallClock(absl::Time t) {
    wall_ = t;
    clock_.Set(t);
  }
  // When the scheduler's next timer fires, on the wall clock; InfiniteFuture
  // when none is armed.
  absl::Time NextWake() {
    loop::Clock::time_point at;
    if (!time_.NextDue(&at)) return absl::InfiniteFuture();
    return wall_ + absl::FromChrono(at - time_.Now());
  }

  absl::Time wall_ = Utc(10, 0, 0);
  FakeClock clock_{wall_};
  loop::FakeTimeSource time_;
  std::vector<absl::Time> runs_;
  Scheduler::Job Job() {
    return [this] { runs_.push_back(clock_.Now()); };
  }
};

TEST_F(SchedulerTest, RunsOncePerActivationAndNeverAtStart) {
  Scheduler scheduler(&time_, &clock_);
  ASSERT_TRUE(scheduler.AddJob("TZ=UTC */5 * * * * *", Job()).ok());
  scheduler.Start();
  // Started exactly on an activation: the first run is the next one.
  EXPECT_EQ(NextWake(), Utc(10, 0, 5));
  EXPECT_TRUE(runs_.empty());

  AdvanceTo(Utc(10, 0, 5));
  EXPECT_EQ(runs_, std::vector<absl::Time>{Utc(10, 0, 5)});
  EXPECT_EQ(NextWake(), Utc(10, 0, 10));

  // Woken late, past several activations (the process was held up): one
  // run, and the next activation counts from the moment of waking.
  SetWallClock(Utc(10, 0, 37, 250));
  time_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(runs_.size(), 2u);
  EXPECT_EQ(NextWake(), Utc(10, 0, 40));
}

TEST_F(SchedulerTest, FixedDelayCountsFromTheStartCutToTheSecond) {
  SetWallClock(Utc(10, 0, 0, 700));
  Scheduler scheduler(&time_, &clock_);
  ASSERT_TRUE(scheduler.AddJob("@every 90s", Job()).ok());
  scheduler.Start();
  // A wait of more than a minute is slept a minute at a time.
  EXPECT_EQ(NextWake(), Utc(10, 1, 0, 700));
  AdvanceTo(Utc(10, 1, 0, 700));
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(NextWake(), Utc(10, 1, 30));
  AdvanceTo(Utc(10, 1, 30));
  EXPECT_EQ(runs_, std::vector<absl::Time>{Utc(10, 1, 30)});
}

TEST_F(SchedulerTest, WithoutAJobOrAnActivationNothingIsArmed) {
  for (const char* expr : {"5 * * * *", ""}) {
    Scheduler scheduler(&time_, &clock_);
    EXPECT_FALSE(scheduler.AddJob(expr, Job()).ok()) << expr;
    scheduler.Start();
    EXPECT_EQ(NextWake(), absl::InfiniteFuture()) << expr;
  }
  Scheduler never(&time_, &clock_);
  ASSERT_TRUE(never.AddJob("TZ=UTC 0 0 0 30 2 *", Job()).ok());
  never.Start();
  EXPECT_EQ(NextWake(), absl::InfiniteFuture());
}

TEST_F(SchedulerTest, JobAddedAfterTheStartIsScheduled) {
  Scheduler scheduler(&time_, &clock_);
  scheduler.Start();
  absl::StatusOr<int> first = scheduler.AddJob("TZ=UTC 30 * * * * *", Job());
  absl::StatusOr<int> second = scheduler.AddJob("TZ=UTC 20 * * * * *", Job());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(NextWake(), Utc(10, 0, 20));
  AdvanceTo(Utc(10, 0, 20));
  EXPECT_EQ(NextWake(), Utc(10, 0, 30));
  EXPECT_EQ(runs_.size(), 1u);
}

TEST_F(SchedulerTest, AClockSetBackIsFollowedAtTheNextWakeUp) {
  Scheduler scheduler(&time_, &clock_);
  ASSERT_TRUE(scheduler.AddJob("TZ=UTC 0 * * * * *", Job()).ok());
  scheduler.Start();
  EXPECT_EQ(NextWake(), Utc(10, 1, 0));
  // Set back by two hours: when the timer fires (at 08:00 now), the
  // activation that was due at 10:01 lies two hours ahead; the next minute
  // of the new time is taken instead.
  SetWallClock(Utc(7, 59, 0));
  AdvanceTo(Utc(8, 0, 0));
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(NextWake(), Utc(8, 1, 0));
}

// A wall clock stepped back by less than a second (a time service's
// correction) while the scheduler sleeps: the timer fires just before the
// activation on the wall clock, and the activation still comes, half a
// second later, for fields and fixed delays alike. Counting a fixed delay
// afresh from that moment would drop the activation and run a whole delay
// late.
TEST_F(SchedulerTest, AClockSetBackASplitSecondKeepsTheActivation) {
  for (const char* expr : {"TZ=UTC 0 * * * * *", "@every 1m"}) {
    SCOPED_TRACE(expr);
    runs_.clear();
    SetWallClock(Utc(10, 0, 0));
    Scheduler scheduler(&time_, &clock_);
    ASSERT_TRUE(scheduler.AddJob(expr, Job()).ok());
    scheduler.Start();
    ASSERT_EQ(NextWake(), Utc(10, 1, 0));
    SetWallClock(Utc(9, 59, 59, 500));
    AdvanceTo(Utc(10, 0, 59, 500));
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(NextWake(), Utc(10, 1, 0));
    AdvanceTo(Utc(10, 1, 0));
    EXPECT_EQ(runs_, std::vector<absl::Time>{Utc(10, 1, 0)});
  }
}

// Set back by hours, a fixed delay counts from the new time at the next
// wake-up instead of waiting out the hours.
TEST_F(SchedulerTest, AClockSetBackByHoursRestartsAFixedDelay) {
  Scheduler scheduler(&time_, &clock_);
  ASSERT_TRUE(scheduler.AddJob("@every 1m", Job()).ok());
  scheduler.Start();
  SetWallClock(Utc(7, 59, 0));
  AdvanceTo(Utc(8, 0, 0));
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(NextWake(), Utc(8, 1, 0));
}

// A wall clock set forward while the scheduler sleeps (a gateway without a
// clock battery that gets the time from the network after boot): the
// activation comes when the wall clock reaches it, give or take a minute,
// not when the monotonic time armed before the change runs out (here 40
// minutes late, and for a daily schedule a run at the wrong time of day).
// Fails today: the timer is armed once for the whole wait.
TEST_F(SchedulerTest, AClockSetForwardWhileAsleepRunsWhenTheWallClockGetsThere) {
  Scheduler scheduler(&time_, &clock_);
  ASSERT_TRUE(scheduler.AddJob("TZ=UTC 0 0 * * * *", Job()).ok());
  scheduler.Start();
  AdvanceTo(Utc(10, 10, 0));
  SetWallClock(Utc(10, 50, 0));
  AdvanceTo(Utc(11, 1, 0));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_GE(runs_[0], Utc(11, 0, 0));
  EXPECT_LE(runs_[0], Utc(11, 1, 0));
}

TEST_F(SchedulerTest, HeartbeatKeepsBeatingBesideActivations) {
  int beats = 0;
  Scheduler scheduler(&time_, &clock_);
  scheduler.SetHeartbeat(absl::Seconds(15), [&beats] { ++beats; });
  ASSERT_TRUE(scheduler.AddJob("TZ=UTC 20 * * * * *", Job()).ok());
  scheduler.Start();
  EXPECT_EQ(beats, 1);  // at start
  AdvanceTo(Utc(10, 0, 15));
  EXPECT_EQ(beats, 2);
  AdvanceTo(Utc(10, 0, 20));
  EXPECT_EQ(runs_.size(), 1u);
  AdvanceTo(Utc(10, 1, 0));
  EXPECT_EQ(beats, 5);
  EXPECT_EQ(runs_.size(), 1u);
}

}  // namespace
}  // namespace gateway::cron
