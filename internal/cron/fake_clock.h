// A wall clock for tests: time stands still until the test sets it.
//
//   FakeClock clock(absl::FromUnixSeconds(0));
//   clock.Set(absl::FromUnixSeconds(60));
#ifndef GATEWAY_INTERNAL_CRON_FAKE_CLOCK_H_
#define GATEWAY_INTERNAL_CRON_FAKE_CLOCK_H_

#include "absl/time/time.h"
#include "internal/cron/clock.h"

namespace gateway::cron {

class FakeClock : public Clock {
 public:
  explicit FakeClock(absl::Time now) : now_(now) {}
  absl::Time Now() override { return now_; }
  void Set(absl::Time now) { now_ = now; }

 private:
  absl::Time now_;
};

}  // namespace gateway::cron

#endif  // GATEWAY_INTERNAL_CRON_FAKE_CLOCK_H_
