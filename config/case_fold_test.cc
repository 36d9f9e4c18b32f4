/*
 * Checks the ASCII path, the Unicode path and malformed input with fixed examples.
 */
#include "config/case_fold.h"

#include "gtest/gtest.h"

namespace gateway::config {
namespace {

TEST(CaseFoldTest, MapsCodePointsAndKeepsInvalidBytes) {
  EXPECT_EQ(LowerKey("BROKER.MQTT_Host"), "broker.mqtt_host");
  EXPECT_EQ(UpperKey("broker.mqtt_host"), "BROKER.MQTT_HOST");
  EXPECT_EQ(LowerKey("ÄNDERUNG"), "änderung");
  EXPECT_EQ(UpperKey("straße"), "STRAßE");  // simple mapping: ß has no single upper case
  // The literals are split because a hex escape takes in every hex digit after it, and B is one.
  EXPECT_EQ(LowerKey("A\xff" "B"), "a\xff" "b");
  EXPECT_TRUE(EqualFold("DebugMode", "debugmode"));
  EXPECT_TRUE(EqualFold("ÄRGER", "ärger"));
  EXPECT_FALSE(EqualFold("broker_url", "brokerurl"));
}

}  // namespace
}  // namespace gateway::config
