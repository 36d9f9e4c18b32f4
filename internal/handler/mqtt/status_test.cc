#include "internal/handler/mqtt/status.h"

#include "gtest/gtest.h"

namespace gateway::broker {
namespace {

TEST(StatusTest, OnlineAndOfflineMessages) {
  EXPECT_EQ(OfflineStatus("gw-7"), R"({"gateway":"gw-7","online":false})");
  EXPECT_EQ(OnlineStatus("gw-7", 1766170000123), R"({"gateway":"gw-7","online":true,"since":1766170000123})");
  // The gateway's id is a JSON string, whatever it holds.
  EXPECT_EQ(OfflineStatus("a\"b\\c\n"), R"({"gateway":"a\"b\\c\n","online":false})");
}

}  // namespace
}  // namespace gateway::broker
