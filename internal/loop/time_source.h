// Time as the links see it: a monotonic clock and one-shot timers, behind
// a small interface so that tests can run a session's timers by hand.
//
//   std::unique_ptr<TimeSource> time = AsioTimeSource(loop.Context());
//   std::unique_ptr<Timer> ping_timeout = time->NewTimer();
//   ping_timeout->Start(std::chrono::seconds(10), [this] { Lost(); });
//   ping_timeout->Cancel();   // `fired` is not called after this
//
// Threads: a TimeSource over an io_context and its timers are used on that
// context's loop thread, and `fired` runs there. FakeTimeSource (tests)
// runs everything on the thread that calls Advance.
#ifndef GATEWAY_INTERNAL_LOOP_TIME_SOURCE_H_
#define GATEWAY_INTERNAL_LOOP_TIME_SOURCE_H_

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace gateway::loop {

using Clock = std::chrono::steady_clock;

class Timer {
 public:
  virtual ~Timer() = default;
  // Fires once `after` from now; a running timer is restarted. Destroying
  // the timer cancels it.
  virtual void Start(Clock::duration after, std::function<void()> fired) = 0;
  virtual void Cancel() = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() = 0;
  virtual std::unique_ptr<Timer> NewTimer() = 0;
};

// Clock::now() and asio::steady_timer on `io`.
std::unique_ptr<TimeSource> AsioTimeSource(boost::asio::io_context& io);

}  // namespace gateway::loop

#endif  // GATEWAY_INTERNAL_LOOP_TIME_SOURCE_H_
