#include "internal/cron/scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "absl/time/clock.h"

namespace gateway::cron {
namespace {

constexpr absl::Duration kLongestSleep = absl::Minutes(1);

class SystemClock : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
};

}  // namespace

Clock& RealClock() {
  static Clock* const clock = new SystemClock();
  return *clock;
}

Scheduler::Scheduler(loop::TimeSource* time, Clock* clock) : time_(time), clock_(clock) {}

absl::StatusOr<int> Scheduler::AddJob(std::string_view expr, Job job) {
  absl::StatusOr<Schedule> schedule = Parse(expr);
  if (!schedule.ok()) return schedule.status();
  Entry entry{++last_id_, *std::move(schedule), std::move(job), std::nullopt, absl::InfinitePast()};
  if (started_) Compute(entry, clock_->Now());
  entries_.push_back(std::move(entry));
  if (started_) Arm();
  return last_id_;
}

void Scheduler::SetHeartbeat(absl::Duration every, std::function<void()> beat) {
  beat_every_ = every > absl::ZeroDuration() ? every : absl::InfiniteDuration();
  beat_ = std::move(beat);
}

void Scheduler::Start() {
  if (started_) return;
  started_ = true;
  timer_ = time_->NewTimer();
  const absl::Time now = clock_->Now();
  for (Entry& e : entries_) Compute(e, now);
  if (beat_) {
    beat_timer_ = time_->NewTimer();
    Beat();
  }
  Arm();
}

void Scheduler::Beat() {
  beat_();
  if (beat_every_ == absl::InfiniteDuration()) return;
  beat_timer_->Start(absl::ToChronoNanoseconds(beat_every_), [this] { Beat(); });
}

void Scheduler::Arm() {
  std::optional<absl::Time> earliest;
  for (const Entry& e : entries_) {
    if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
  }
  if (!earliest) {
    timer_->Cancel();
    return;
  }
  // The timer runs on the monotonic clock: a long wait is slept a minute at
  // a time, so that a wall clock set forward meanwhile (the network's time
  // after a boot) brings the activation within a minute of when it shows.
  const absl::Duration wait =
      std::min(std::max(*earliest - clock_->Now(), absl::ZeroDuration()), kLongestSleep);
  timer_->Start(absl::ToChronoNanoseconds(wait), [this] { Wake(); });
}

void Scheduler::Compute(Entry& e, absl::Time from) {
  e.next = Next(e.schedule, from);
  e.since = from;
}

void Scheduler::Wake() {
  const absl::Time now = clock_->Now();
  // Computed before any run: a run may add entries.
  std::vector<Job*> due;
  for (Entry& e : entries_) {
    if (!e.next) continue;
    if (*e.next <= now) {
      due.push_back(&e.job);
      Compute(e, now);
      continue;
    }
    // Not yet due: a long wait's minute is up, or the wall clock was set
    // back. The activation stays unless the new time has an earlier one
    // (set back by hours); counting a fixed delay afresh after a
    // split-second correction would drop a run. An earlier one needs a time
    // before the one the activation was found from, so no other wake-up
    // looks for one.
    if (now < e.since) {
      const absl::Time kept_since = e.since;
      const std::optional<absl::Time> kept = e.next;
      Compute(e, now);
      if (!e.next || *e.next >= *kept) {
        e.next = kept;
        e.since = kept_since;
      }
    }
  }
  std::vector<Job> runs;
  runs.reserve(due.size());
  for (Job* job : due) runs.push_back(*job);
  Arm();
  for (Job& run : runs) run();
}

}  // namespace gateway::cron
