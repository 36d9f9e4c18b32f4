// The buffer channel's connection backoff.
//
//   Backoff backoff(Backoff::Options{}, [] { return uniform_in_minus1_to_1(); });
//   absl::Duration first = backoff.NextDelay();   // exactly 1 s
//   absl::Duration next = backoff.NextDelay();    // 1.6 s +- 20 %
//   backoff.Reset();                              // after a connection stood
//
// The first delay is exactly kInitial; each further one is kMultiplier
// times the one before (before jitter), capped at kMax, and then varied at
// random by up to kJitter either way (so never above 144 s). The delay runs
// from the start of one connection attempt to the start of the next.
//
// Pure apart from the random source; not thread-safe (the channel uses it
// on the loop thread only).
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_BACKOFF_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_BACKOFF_H_

#include <functional>

#include "absl/time/time.h"

namespace gateway::buffer {

class Backoff {
 public:
  static constexpr absl::Duration kInitial = absl::Seconds(1);
  static constexpr double kMultiplier = 1.6;
  static constexpr absl::Duration kMax = absl::Seconds(120);
  static constexpr double kJitter = 0.2;

  // `uniform` gives a number in [-1, 1]; the default draws one at random.
  explicit Backoff(std::function<double()> uniform = nullptr);

  absl::Duration NextDelay();
  void Reset() { next_ = absl::ZeroDuration(); }

 private:
  std::function<double()> uniform_;
  absl::Duration next_ = absl::ZeroDuration();  // zero: the first delay comes next
};

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_BACKOFF_H_
