/*
 * Computes connection delays from next_, which holds the last delay before jitter, or zero when
 * the sequence starts over.
 */
#include "internal/handler/grpc/backoff.h"

#include <algorithm>
#include <random>
#include <utility>

namespace gateway::buffer {

Backoff::Backoff(std::function<double()> uniform) : uniform_(std::move(uniform)) {
  if (!uniform_) {
    uniform_ = [engine = std::minstd_rand(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
    };
  }
}

absl::Duration Backoff::NextDelay() {
  if (next_ == absl::ZeroDuration()) {
    next_ = kInitial;
    return kInitial;
  }
  // Jitter stays out of next_, so it never compounds: 109.95 s would grow to 175.9 s and is cut to
  // 120 s.
  next_ = std::min(next_ * kMultiplier, kMax);
  const double factor = 1.0 + kJitter * std::clamp(uniform_(), -1.0, 1.0);
  return next_ * factor;
}

}  // namespace gateway::buffer
