/*
 * Pins the conversions and the exact error texts of DecodeConfig. Most cases build a small Map and
 * go through MustDecode when a record is expected or DecodeError when a failure is. Errors are
 * compared as whole messages, so their count, wording and order are all fixed here, and a change
 * to any of them in the decoder has to be made in these tests too.
 */
#include "config/decode.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace gateway::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The default record
// returned on failure lets the caller's own checks run instead of dereferencing a failed status.
MQTTConfig MustDecode(const Map& settings) {
  absl::StatusOr<MQTTConfig> config = DecodeConfig(settings);
  EXPECT_TRUE(config.ok()) << config.status();
  return config.ok() ? *config : MQTTConfig{};
}

// An unexpected success gives "", which then fails the caller's comparison with a real message.
std::string DecodeError(const Map& settings) {
  absl::StatusOr<MQTTConfig> config = DecodeConfig(settings);
  EXPECT_FALSE(config.ok());
  return config.ok() ? "" : std::string(config.status().message());
}

// Covers the base prefixes in both cases, underscores, signs, both ends of the 64-bit range, and a
// float beyond it that is clamped.
TEST(DecodeTest, IntegerConversions) {
  const struct {
    Value value;
    int64_t want;
  } cases[] = {
      {2, 2},
      {"2", 2},
      {1.9, 1},
      {-1.9, -1},
      {true, 1},
      {false, 0},
      {"", 0},
      {"0x2", 2},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0", 0},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"-0x10", -16},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {1e30, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustDecode(Map{{"qos", c.value}}).QoS, c.want) << FormatValue(c.value);
  }
}

// "0x" is too short to count as a prefix and fails on its 'x' as octal, just as "08" fails on its
// 8. The decimal range case is one past INT64_MAX and still fits the unsigned accumulator, so the
// final limit refuses it; the hexadecimal one overflows the accumulator itself.
TEST(DecodeTest, IntegerErrors) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"two", "invalid syntax"},   {"0x", "invalid syntax"},  {"08", "invalid syntax"},
      {"1__0", "invalid syntax"},  {"_1", "invalid syntax"},  {"1_", "invalid syntax"},
      {" 1", "invalid syntax"},    {"1.5", "invalid syntax"}, {"-", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"0x10000000000000000", "value out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(Map{{"qos", c.text}}),
              "1 error(s) decoding:\n\n* cannot parse 'qos' as int: parsing \"" + c.text + "\": " + c.reason);
  }
  // An integer of the file that is too large is out of range, not clipped.
  EXPECT_EQ(DecodeError(Map{{"qos", BigInt{"12345678901234567890"}}}),
            "1 error(s) decoding:\n\n"
            "* cannot parse 'qos' as int: parsing \"12345678901234567890\": value out of range");
}

TEST(DecodeTest, BooleanConversions) {
  const struct {
    Value value;
    bool want;
  } cases[] = {
      {true, true}, {"true", true}, {"True", true}, {"TRUE", true}, {"t", true},  {"T", true},  {"1", true},
      {1, true},    {-3, true},     {0.5, true},    {"false", false}, {"F", false}, {"0", false}, {"", false},
      {0, false},   {0.0, false},   {BigInt{"12345678901234567890"}, true},
  };
  // The key is given in lower case, so each case also relies on the match that ignores case.
  for (const auto& c : cases) {
    EXPECT_EQ(MustDecode(Map{{"debugmode", c.value}}).DebugMode, c.want) << FormatValue(c.value);
  }
  // The message uses the field's name, not the spelling of the key in the map.
  EXPECT_EQ(DecodeError(Map{{"debugmode", "yes"}}),
            "1 error(s) decoding:\n\n* cannot parse 'DebugMode' as bool: parsing \"yes\": invalid syntax");
}

TEST(DecodeTest, StringConversions) {
  const struct {
    Value value;
    std::string want;
  } cases[] = {
      {"8883", "8883"}, {8883, "8883"}, {-5, "-5"}, {true, "1"}, {false, "0"}, {1.5, "1.5"}, {-0.25, "-0.25"},
      {1e21, "1000000000000000000000"}, {0.1, "0.1"}, {2.0, "2"},
      // Integers beyond 64 bits keep every digit.
      {BigInt{"12345678901234567890"}, "12345678901234567890"},
      {BigInt{"-99999999999999999999999"}, "-99999999999999999999999"},
      {BigInt{"0x1_0000_0000_0000_0000"}, "18446744073709551616"},
  };
  // Goes through the nested broker map, so the lookup inside it is exercised along with the
  // conversion.
  for (const auto& c : cases) {
    EXPECT_EQ(MustDecode(Map{{"broker", Map{{"mqtt_port", c.value}}}}).Broker.MQTT_PORT, c.want)
        << FormatValue(c.value);
  }
}

TEST(DecodeTest, AddressListConversions) {
  EXPECT_THAT(MustDecode(Map{{"grpc_urls", "a:1,b:2"}}).GrpcUrls, ElementsAre("a:1", "b:2"));
  // The blank after the comma stays part of the second address.
  EXPECT_THAT(MustDecode(Map{{"grpc_urls", "a:1, b:2"}}).GrpcUrls, ElementsAre("a:1", " b:2"));
  EXPECT_THAT(MustDecode(Map{{"grpc_urls", "host:1"}}).GrpcUrls, ElementsAre("host:1"));
  EXPECT_THAT(MustDecode(Map{{"grpc_urls", ""}}).GrpcUrls, IsEmpty());
  EXPECT_THAT(MustDecode(Map{{"grpc_urls", Map{}}}).GrpcUrls, IsEmpty());
  EXPECT_THAT(MustDecode(Map{{"grpc_urls", 5}}).GrpcUrls, ElementsAre("5"));
  EXPECT_THAT(MustDecode(Map{{"grpc_urls", List{"a", 1, true}}}).GrpcUrls, ElementsAre("a", "1", "1"));
  // Only the bad item is reported, by its index; "a" before it is fine.
  EXPECT_EQ(DecodeError(Map{{"grpc_urls", List{"a", List{"x", "y"}}}}),
            "1 error(s) decoding:\n\n* 'grpc_urls[1]' expected type 'string', got unconvertible type 'slice', "
            "value: '[x y]'");
  // A mapping with entries is treated as the single item 0 of a list, unlike the empty one above,
  // which gives no addresses.
  EXPECT_EQ(DecodeError(Map{{"grpc_urls", Map{{"k", "v"}}}}),
            "1 error(s) decoding:\n\n* 'grpc_urls[0]' expected type 'string', got unconvertible type 'map', "
            "value: 'map[k:v]'");
}

TEST(DecodeTest, MatchesKeysExactlyThenIgnoringCase) {
  const MQTTConfig config = MustDecode(Map{
      {"DEBUGMODE", true},
      {"Broker", Map{{"MQTT_HOST", "h"}, {"mqtt_user", "u"}}},
      {"brokerurl", "ignored"},
      {"PLANT", "p"},
      {"foo", 1},
      {"datatopic", Value()},
  });
  EXPECT_TRUE(config.DebugMode);
  EXPECT_EQ(config.Broker.MQTT_HOST, "h");
  EXPECT_EQ(config.Broker.MQTT_USER, "u");
  // "brokerurl" lacks the underscore of `broker_url`. Ignoring case does not bridge that, so the
  // key is skipped like an unknown one.
  EXPECT_EQ(config.BrokerURL, "");
  EXPECT_EQ(config.Plant, "p");
  // A null value leaves the field as it was, with no error.
  EXPECT_EQ(config.DataTopic, "");
  EXPECT_EQ(config.QoS, 0);

  // The exact key wins over one that differs only in case.
  EXPECT_TRUE(MustDecode(Map{{"debugmode", false}, {"DebugMode", true}}).DebugMode);
  // The exact key stands second in both maps, so a lookup that took the first match of either sort
  // would fail here.
  EXPECT_EQ(MustDecode(Map{{"BROKER_URL", "a"}, {"broker_url", "b"}}).BrokerURL, "b");
}

TEST(DecodeTest, TlsFilesAndStatusTopicAreOptionalExtensions) {
  // Absent keys leave these fields empty and raise no error.
  const MQTTConfig none = MustDecode(Map{{"broker", Map{{"mqtt_host", "h"}}}});
  EXPECT_EQ(none.Broker.MQTT_CA_FILE, "");
  EXPECT_EQ(none.Broker.MQTT_CERT_FILE, "");
  EXPECT_EQ(none.Broker.MQTT_KEY_FILE, "");
  EXPECT_EQ(none.StatusTopic, "");

  const MQTTConfig all = MustDecode(Map{
      {"broker", Map{{"mqtt_ca_file", "/etc/tarvo-gateway/ca.pem"},
                     {"MQTT_CERT_FILE", "/etc/tarvo-gateway/gw.pem"},
                     {"mqtt_key_file", "/etc/tarvo-gateway/gw.key"}}},
      {"status_topic", "tarvo/status/GW-1"},
  });
  EXPECT_EQ(all.Broker.MQTT_CA_FILE, "/etc/tarvo-gateway/ca.pem");
  EXPECT_EQ(all.Broker.MQTT_CERT_FILE, "/etc/tarvo-gateway/gw.pem");
  EXPECT_EQ(all.Broker.MQTT_KEY_FILE, "/etc/tarvo-gateway/gw.key");
  EXPECT_EQ(all.StatusTopic, "tarvo/status/GW-1");
  // Keyed: the field name without its underscore matches nothing.
  EXPECT_EQ(MustDecode(Map{{"statustopic", "x"}}).StatusTopic, "");

  // An empty mapping is an error for a text field, though it is accepted for the address list. The
  // broker error comes first although its key is given second, because 'B' sorts before 's'.
  EXPECT_EQ(DecodeError(Map{{"status_topic", List{"a"}}, {"broker", Map{{"mqtt_key_file", Map{}}}}}),
            "2 error(s) decoding:\n\n"
            "* 'Broker.MQTT_KEY_FILE' expected type 'string', got unconvertible type 'map', value: 'map[]'\n"
            "* 'status_topic' expected type 'string', got unconvertible type 'slice', value: '[a]'");
}

TEST(DecodeTest, GathersSortedErrors) {
  // Five bad fields give five messages in text order. The quote character sorts before 'c', which
  // puts both "cannot parse" lines last. The mapping is given as b, a and printed as a, b.
  EXPECT_EQ(DecodeError(Map{
                {"qos", "two"},
                {"broker", "x"},
                {"debugmode", List{"a"}},
                {"datatopic", Map{{"b", 2}, {"a", 1}}},
                {"includepath", "maybe"},
            }),
            "5 error(s) decoding:\n\n"
            "* 'Broker' expected a map, got 'string'\n"
            "* 'DataTopic' expected type 'string', got unconvertible type 'map', value: 'map[a:1 b:2]'\n"
            "* 'DebugMode' expected type 'bool', got unconvertible type 'slice', value: '[a]'\n"
            "* cannot parse 'IncludePath' as bool: parsing \"maybe\": invalid syntax\n"
            "* cannot parse 'qos' as int: parsing \"two\": invalid syntax");
  EXPECT_EQ(DecodeError(Map{{"broker", Map{{"mqtt_port", List{1}}, {"mqtt_host", Map{}}}}}),
            "2 error(s) decoding:\n\n"
            "* 'Broker.MQTT_HOST' expected type 'string', got unconvertible type 'map', value: 'map[]'\n"
            "* 'Broker.MQTT_PORT' expected type 'string', got unconvertible type 'slice', value: '[1]'");
  // Unlike an empty text, an empty list does not count as zero.
  EXPECT_EQ(DecodeError(Map{{"qos", List{}}}),
            "1 error(s) decoding:\n\n* 'qos' expected type 'int64', got unconvertible type 'slice', value: '[]'");
}

TEST(DecodeTest, FormatsValuesInTheirDefaultTextForm) {
  // Nested values take the same form at each level, and the null inside the list shows as <nil>.
  EXPECT_EQ(FormatValue(Value(Map{{"z", List{"x", 1.5, Value()}}, {"a", Map{{"k", true}}}})),
            "map[a:map[k:true] z:[x 1.5 <nil>]]");
}

}  // namespace
}  // namespace gateway::config
