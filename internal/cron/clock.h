// The time source of the scheduler. Abstract so that tests can drive the
// scheduler's loop with a fake clock instead of waiting in real time.
#ifndef GATEWAY_INTERNAL_CRON_CLOCK_H_
#define GATEWAY_INTERNAL_CRON_CLOCK_H_

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace gateway::cron {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() = 0;
  // Called with `mu` held; returns with `mu` held once `deadline` has come
  // on this clock or `wake` holds (it may release `mu` meanwhile). An
  // infinite deadline waits for `wake` alone.
  virtual void WaitUntil(absl::Mutex& mu, const absl::Condition& wake, absl::Time deadline) = 0;
};

// The system clock; shared, thread-safe, never destroyed.
Clock& RealClock();

}  // namespace gateway::cron

#endif  // GATEWAY_INTERNAL_CRON_CLOCK_H_
