// A clock for tests: time stands still until the test moves it.
//
//   FakeClock clock(absl::FromUnixSeconds(0));
//   Scheduler scheduler(&clock);
//   ...
//   ASSERT_TRUE(Eventually([&] { return clock.WaitingUntil() == expected; }, ...));
//   clock.Set(expected);   // the waiting loop wakes up
//
// Thread-safe. A waiter notices a move of the time within a millisecond.
#ifndef GATEWAY_INTERNAL_CRON_FAKE_CLOCK_H_
#define GATEWAY_INTERNAL_CRON_FAKE_CLOCK_H_

#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "internal/cron/clock.h"

namespace gateway::cron {

class FakeClock : public Clock {
 public:
  explicit FakeClock(absl::Time now) : now_(now) {}

  absl::Time Now() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }

  void WaitUntil(absl::Mutex& mu, const absl::Condition& wake, absl::Time deadline) override {
    {
      absl::MutexLock lock(&mu_);
      waiting_until_ = deadline;
    }
    while (!wake.Eval() && Now() < deadline) mu.AwaitWithTimeout(wake, absl::Milliseconds(1));
    absl::MutexLock lock(&mu_);
    waiting_until_.reset();
  }

  void Set(absl::Time now) {
    absl::MutexLock lock(&mu_);
    now_ = now;
  }
  void Advance(absl::Duration d) {
    absl::MutexLock lock(&mu_);
    now_ += d;
  }
  // The deadline a thread is waiting for right now, if any.
  std::optional<absl::Time> WaitingUntil() {
    absl::MutexLock lock(&mu_);
    return waiting_until_;
  }

 private:
  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
  std::optional<absl::Time> waiting_until_ ABSL_GUARDED_BY(mu_);
};

}  // namespace gateway::cron

#endif  // GATEWAY_INTERNAL_CRON_FAKE_CLOCK_H_
