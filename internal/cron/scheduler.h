// A cron scheduler: runs jobs at the activations of their schedules.
//
//   Scheduler scheduler;
//   absl::StatusOr<int> id = scheduler.AddJob("*/5 * * * * *", [] { Pull(); });
//   scheduler.Start();   // returns at once; the loop runs on its own thread
//
// The loop takes the current time as reference and sleeps until the
// earliest next activation. On waking it starts, for every job whose
// activation has come, one run on a worker of its own and computes
// that job's next activation from the moment of waking. So nothing runs at
// start, activations missed while the process was held up are not made up,
// and runs never delay activations or wait for each other (they may
// overlap). A job with no next activation never runs again. The scheduler
// writes no log output.
//
// Runs go to a WorkerPool without a bound: a run gets an idle worker if
// there is one and a new thread only when all are busy, so steady pulling
// creates no threads, and a run that hangs never holds up the next. Jobs
// bound their own concurrency (see the pull job).
//
// A heartbeat, when set, is called on the loop thread at least every given
// interval for as long as the loop lives, so that a supervisor can tell a
// wedged loop from a quiet one.
//
// Thread safety: all methods may be called from any thread. The loop thread
// and the workers are owned by the scheduler and joined by its destructor
// (which waits for runs in progress); the daemon keeps its scheduler for the
// life of the process. Runs hold their own copy of the job.
#ifndef GATEWAY_INTERNAL_CRON_SCHEDULER_H_
#define GATEWAY_INTERNAL_CRON_SCHEDULER_H_

#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "internal/cron/clock.h"
#include "internal/cron/schedule.h"
#include "internal/cron/worker_pool.h"

namespace gateway::cron {

class Scheduler {
 public:
  using Job = std::function<void()>;

  // `clock` must outlive the scheduler.
  explicit Scheduler(Clock* clock = &RealClock());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `job` under `expr`: the new entry's id (1, 2, ...), or the reason
  // the expression was rejected (then nothing is added). May be called
  // before or after Start.
  absl::StatusOr<int> AddJob(std::string_view expr, Job job);

  // Calls `beat` on the loop thread every `every` (> 0) once started. Call
  // before Start; `beat` must return quickly.
  void SetHeartbeat(absl::Duration every, std::function<void()> beat);

  // Starts the loop on a thread of its own and returns at once. Only the
  // first call has an effect.
  void Start();

 private:
  struct Entry {
    int id;
    Schedule schedule;
    std::shared_ptr<const Job> job;
    std::optional<absl::Time> next;
  };

  void Loop();

  Clock* const clock_;
  absl::Mutex mu_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mu_);
  int last_id_ ABSL_GUARDED_BY(mu_) = 0;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Set when an entry is added to a running loop, so that it recomputes.
  bool changed_ ABSL_GUARDED_BY(mu_) = false;
  absl::Duration beat_every_ ABSL_GUARDED_BY(mu_) = absl::InfiniteDuration();
  std::function<void()> beat_ ABSL_GUARDED_BY(mu_);
  WorkerPool runs_;
  std::thread loop_;
};

}  // namespace gateway::cron

#endif  // GATEWAY_INTERNAL_CRON_SCHEDULER_H_
