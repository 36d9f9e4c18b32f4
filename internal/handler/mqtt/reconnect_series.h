// The delays between reconnection attempts, as two series that each keep
// their state for the life of a session.
//
//   ReconnectSeries lost = ReconnectSeries::ConnectionLost();
//   Clock::duration d = lost.Next(now);   // 0 for a first loss
//
// One rule for both: the first delay of a series is its initial value; a
// delay of 0 is followed by 1 s; any other delay by its double, capped at
// 10 min; and the series starts again from its first delay whenever the
// time since its previous use exceeds its previous delay plus twice its
// process time.
//   connection lost:   initial 0 s, process time 3 s (the attempt right
//                      after a loss, then 1 s, 2 s, ... for losses in a row)
//   reconnect failure: initial 1 s, process time 5 s, the connect timeout
//                      (1 s, 2 s, 4 s, ..., 512 s, then 600 s for good)
//
// Pure; not thread-safe (the session's loop thread).
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_RECONNECT_SERIES_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_RECONNECT_SERIES_H_

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/loop/time_source.h"

namespace gateway::broker {

inline constexpr std::chrono::seconds kMaxReconnectInterval{600};

class ReconnectSeries {
 public:
  static ReconnectSeries ConnectionLost() { return ReconnectSeries(std::chrono::seconds(0), std::chrono::seconds(3)); }
  static ReconnectSeries ReconnectFailure() {
    return ReconnectSeries(std::chrono::seconds(1), std::chrono::seconds(5));
  }

  // The delay to wait now, and notes this use.
  loop::Clock::duration Next(loop::Clock::time_point now) {
    loop::Clock::duration delay = initial_;
    if (last_use_.has_value() && now - *last_use_ <= last_delay_ + 2 * process_time_) {
      if (last_delay_ == loop::Clock::duration::zero()) {
        delay = std::chrono::seconds(1);
      } else {
        delay = std::min<loop::Clock::duration>(2 * last_delay_, kMaxReconnectInterval);
      }
    }
    last_use_ = now;
    last_delay_ = delay;
    return delay;
  }

 private:
  ReconnectSeries(loop::Clock::duration initial, loop::Clock::duration process_time)
      : initial_(initial), process_time_(process_time) {}

  loop::Clock::duration initial_;
  loop::Clock::duration process_time_;
  std::optional<loop::Clock::time_point> last_use_;
  loop::Clock::duration last_delay_{};
};

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_RECONNECT_SERIES_H_
