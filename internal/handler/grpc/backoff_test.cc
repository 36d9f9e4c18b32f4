/*
 * Checks the delay sequence twice: exactly, with scripted draws, and within bounds, with the
 * default random source.
 */
#include "internal/handler/grpc/backoff.h"

#include <vector>

#include "gtest/gtest.h"

namespace gateway::buffer {
namespace {

TEST(BackoffTest, ExactlyOneSecondThenTimesOnePointSixCappedWithJitter) {
  // The random source gives the extremes and the middle in turn.
  const std::vector<double> draws = {0.0, 1.0, -1.0};
  size_t next = 0;
  Backoff backoff([&] { return draws[next++ % draws.size()]; });
  // The first delay takes no draw, so 1.6 pairs with 0.0, 2.56 with 1.0 and 4.096 with -1.0, then
  // the cycle repeats.
  const double want[] = {1.0,   1.6,           2.56 * 1.2,     4.096 * 0.8, 6.5536,
                         10.48576 * 1.2, 16.777216 * 0.8, 26.8435456, 42.94967296 * 1.2,
                         68.719476736 * 0.8, 109.9511627776, 120 * 1.2, 120 * 0.8, 120};
  for (double seconds : want) {
    EXPECT_NEAR(absl::ToDoubleSeconds(backoff.NextDelay()), seconds, 1e-6);
  }
  backoff.Reset();
  EXPECT_EQ(backoff.NextDelay(), absl::Seconds(1));
  // The 14 delays above used 13 draws, so this one gets draws[13 % 3], which is 1.0.
  EXPECT_NEAR(absl::ToDoubleSeconds(backoff.NextDelay()), 1.6 * 1.2, 1e-6);
}

TEST(BackoffTest, RandomJitterStaysWithinTwentyPercent) {
  Backoff backoff;
  EXPECT_EQ(backoff.NextDelay(), absl::Seconds(1));
  double unjittered = 1.0;
  for (int i = 0; i < 200; ++i) {
    // Follows the delay without jitter; it stays at 120 from the eleventh pass on.
    unjittered = std::min(unjittered * 1.6, 120.0);
    const double d = absl::ToDoubleSeconds(backoff.NextDelay());
    EXPECT_GE(d, unjittered * 0.8 - 1e-9);
    EXPECT_LE(d, unjittered * 1.2 + 1e-9);
  }
}

}  // namespace
}  // namespace gateway::buffer
