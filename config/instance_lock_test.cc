/*
 * Checks FlockHolder on literal lock tables, so no real lock is needed.
 */
#include "config/instance_lock.h"

#include <sys/sysmacros.h>

#include "gtest/gtest.h"

namespace gateway::config {
namespace {

TEST(FlockHolderTest, FindsTheHolderOfThatFileOnly) {
  const char kLocks[] =
      "1: POSIX  ADVISORY  WRITE 700 fe:00:42 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 812 08:01:42 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 25134 fe:00:42 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 999 fe:00:42 0 EOF\n";
  EXPECT_EQ(FlockHolder(kLocks, makedev(0xfe, 0), 42), 25134);
  EXPECT_EQ(FlockHolder(kLocks, makedev(8, 1), 42), 812);
  EXPECT_EQ(FlockHolder(kLocks, makedev(0xfe, 0), 43), std::nullopt);
  EXPECT_EQ(FlockHolder("", makedev(0xfe, 0), 42), std::nullopt);
  // The second line has six fields and a three-part id, so number parsing rejects it.
  EXPECT_EQ(FlockHolder("garbage\n3: FLOCK x y z q:r:s\n", makedev(0xfe, 0), 42), std::nullopt);
}

}  // namespace
}  // namespace gateway::config
