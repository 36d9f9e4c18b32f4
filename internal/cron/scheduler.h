// A cron scheduler on the event loop: runs jobs at the activations of their
// schedules.
//
//   cron::Scheduler scheduler(time_source);   // the loop's TimeSource
//   absl::StatusOr<int> id = scheduler.AddJob("*/5 * * * * *", [] { Pull(); });
//   loop.Post([&] { scheduler.Start(); });    // on the loop's thread
//
// Started, the scheduler takes the current time as reference and arms one
// timer for the earliest next activation. When it fires it takes the
// moment of waking as the new reference and starts, for every job whose
// activation has come, one run, then computes that job's next activation
// from the moment of waking. So nothing runs at start, activations missed
// while the process was held up are not made up, and a job with no next
// activation never runs again. A job whose activation has not yet come at a
// wake-up (the wall clock was set back meanwhile) keeps it, unless the new
// time gives an earlier one, so that a clock stepped back by hours does not
// hold pulling up for hours and one corrected by a split second does not
// lose a fixed delay's run. The scheduler writes no log output.
//
// Runs are called on the loop's thread and must not block: a run starts its
// work (a call, a hand-off to a worker) and returns, so runs never delay
// activations or wait for each other and may overlap. Between activations
// the scheduler wakes its thread only once a minute, when the next one is
// further away than that: the timer runs on the monotonic clock, and a wall
// clock set forward meanwhile (the network's time after a boot) brings the
// activation at the next of these wake-ups.
//
// A heartbeat, when set, is called on the loop thread at start and then at
// least every given interval, so that a supervisor can tell a wedged loop
// from a quiet one.
//
// Threads: AddJob and SetHeartbeat may be called on any thread before
// Start; Start and everything after it run on the thread of `time`'s timers
// (the loop's; the test's for a FakeTimeSource). The scheduler must outlive
// its timers; the daemon keeps its scheduler for the life of the process.
#ifndef GATEWAY_INTERNAL_CRON_SCHEDULER_H_
#define GATEWAY_INTERNAL_CRON_SCHEDULER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/cron/clock.h"
#include "internal/cron/schedule.h"
#include "internal/loop/time_source.h"

namespace gateway::cron {

class Scheduler {
 public:
  using Job = std::function<void()>;

  // `time` runs the timers; `clock` tells the wall time the schedules are
  // read in. Both must outlive the scheduler.
  explicit Scheduler(loop::TimeSource* time, Clock* clock = &RealClock());
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `job` under `expr`: the new entry's id (1, 2, ...), or the reason
  // the expression was rejected (then nothing is added).
  absl::StatusOr<int> AddJob(std::string_view expr, Job job);

  // Calls `beat` every `every` (> 0) once started; `beat` must return
  // quickly.
  void SetHeartbeat(absl::Duration every, std::function<void()> beat);

  // Starts the timers. Only the first call has an effect.
  void Start();

 private:
  struct Entry {
    int id;
    Schedule schedule;
    Job job;
    std::optional<absl::Time> next;
    absl::Time since;  // the time `next` was found from
  };

  // The entry's next activation from `from`.
  void Compute(Entry& e, absl::Time from);
  void Arm();
  void Wake();
  void Beat();

  loop::TimeSource* const time_;
  Clock* const clock_;
  std::vector<Entry> entries_;
  int last_id_ = 0;
  bool started_ = false;
  absl::Duration beat_every_ = absl::InfiniteDuration();
  std::function<void()> beat_;
  std::unique_ptr<loop::Timer> timer_;
  std::unique_ptr<loop::Timer> beat_timer_;
};

}  // namespace gateway::cron

#endif  // GATEWAY_INTERNAL_CRON_SCHEDULER_H_
