// The wall clock the scheduler reads its schedules against. Abstract so
// that tests can set the time (and step it back) by hand.
#ifndef GATEWAY_INTERNAL_CRON_CLOCK_H_
#define GATEWAY_INTERNAL_CRON_CLOCK_H_

#include "absl/time/time.h"

namespace gateway::cron {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() = 0;
};

// The system clock; shared, thread-safe, never destroyed.
Clock& RealClock();

}  // namespace gateway::cron

#endif  // GATEWAY_INTERNAL_CRON_CLOCK_H_
