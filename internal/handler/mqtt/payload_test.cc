/*
 * Tests the rules around a publication with values at their edges: QoS numbers around the 8-bit
 * wrap, characters next to the refused ranges, payloads that are empty, absent or not encodable,
 * and a sample cut inside a character. Parts of the error texts are compared too, so a new wording
 * in the code under test needs a change here.
 */
#include "internal/handler/mqtt/payload.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;

TEST(PublishQoSTest, LowEightBitsAndFallbackToOne) {
  // Just the low 8 bits count: 258 is 256 + 2 and gives 2, while -1 has the low byte 255, which is
  // no QoS and falls back to 1.
  const std::pair<int64_t, int> cases[] = {{0, 0},   {1, 1},   {2, 2},   {3, 1},  {-1, 1},
                                           {256, 0}, {257, 1}, {258, 2}, {255, 1}, {-256, 0}};
  for (auto [configured, expected] : cases) {
    EXPECT_EQ(PublishQoS(configured), expected) << configured;
  }
}

TEST(CheckTopicNameTest, RefusesWhatABrokerWouldDropTheSessionFor) {
  // The neighbours of every refused range are fine: "~" (U+007E), U+00A0,
  // U+FDCF, U+FDF0, U+FFFD and U+1FFFD.
  for (std::string ok : {"plant/data", "a/b c/ü", "$weird/but/legal", "/", "~", "\xc2\xa0",
                         "\xef\xb7\x8f", "\xef\xb7\xb0", "\xef\xbf\xbd", "\xf0\x9f\xbf\xbd"}) {
    EXPECT_TRUE(CheckTopicName(ok).ok()) << ok;
  }
  // The NUL row needs its explicit length of 9: from the literal alone the string would end as
  // "plant/", which is a valid topic.
  const std::pair<std::string, std::string> bad[] = {
      {"plant/+/data", "'+'"},
      {"plant/#", "'#'"},
      {std::string("plant/\0/x", 9), "NUL"},
      {"plant/\xff", "UTF-8"},
      {"plant/\xed\xa0\x80", "UTF-8"},  // an encoded surrogate
      {std::string(65536, 'a'), "65535"},
      {"bad\tcat", "control character U+0009"},
      {"\x01", "control character U+0001"},
      {"a\x1f", "control character U+001F"},
      {"a\x7f", "control character U+007F"},
      {"a\xc2\x80", "control character U+0080"},
      {"a\xc2\x9f", "control character U+009F"},
      {"a\xef\xb7\x90", "non-character U+FDD0"},
      {"a\xef\xb7\xaf", "non-character U+FDEF"},
      {"a\xef\xbf\xbe", "non-character U+FFFE"},
      {"a\xef\xbf\xbf", "non-character U+FFFF"},
      {"a\xf0\x9f\xbf\xbe", "non-character U+1FFFE"},
      {"a\xf4\x8f\xbf\xbf", "non-character U+10FFFF"},
  };
  for (const auto& [topic, reason] : bad) {
    absl::Status status = CheckTopicName(topic);
    // The topic is shortened in the message because one row is 65,536 bytes long.
    ASSERT_FALSE(status.ok()) << topic.substr(0, 20);
    EXPECT_THAT(std::string(status.message()), HasSubstr(reason));
  }
}

TEST(SummarizeTest, CountAndMessageType) {
  EXPECT_EQ(Summarize(std::vector<config::MqttAlarmFormat>(2)).count, 2);
  EXPECT_EQ(Summarize(std::vector<config::MqttAlarmFormat>(2)).message_type, "alarm");
  EXPECT_EQ(Summarize(std::vector<config::InfluxDataFormat>(3)).count, 3);
  EXPECT_EQ(Summarize(std::vector<config::MqttDataFormat>(1)).message_type, "data");
  EXPECT_EQ(Summarize(std::vector<config::InfluxDataFormat>()).count, 0);
  // RawJSON counts as 0 whatever its text holds, whereas EncodedPoints below reports the count it
  // was built with.
  EXPECT_EQ(Summarize(RawJSON{"\"x\""}).count, 0);
  EXPECT_EQ(Summarize(RawJSON{"\"x\""}).message_type, "data");
  const EncodedPoints written{std::make_shared<const std::string>("[{},{}]"), 2};
  EXPECT_EQ(Summarize(written).count, 2);
  EXPECT_EQ(Summarize(written).message_type, "data");
}

TEST(EncodePayloadTest, EmptyListIsNotAbsentAndNaNFailsTheBatch) {
  EXPECT_TRUE(IsAbsent(Payload{}));
  EXPECT_FALSE(IsAbsent(std::vector<config::InfluxDataFormat>()));
  EXPECT_EQ(*EncodePayload(std::vector<config::InfluxDataFormat>()), "[]");
  EXPECT_EQ(*EncodePayload(RawJSON{"{\"a\":1}"}), "{\"a\":1}");
  EXPECT_EQ(*EncodePayload(EncodedPoints{std::make_shared<const std::string>("[{}]"), 1}), "[{}]");
  // A default EncodedPoints has a null pointer, which must end in an error rather than be
  // dereferenced.
  EXPECT_EQ(EncodePayload(EncodedPoints{}).status().message(), "no data");
  std::vector<config::InfluxDataFormat> points(3);
  // JSON has no form for NaN, so one bad point of three fails the whole list and no partial text
  // comes back.
  points[1].Fields["value"] = std::nan("");
  absl::StatusOr<std::string> json = EncodePayload(points);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.status().message(), "json: unsupported value: NaN");
}

TEST(SampleTest, FirstHundredBytesAtAByteBoundary) {
  EXPECT_EQ(Sample(std::string(40, 'x')).size(), 40u);
  // After 99 bytes of x, the two-byte character starts at byte 100, so the sample ends with half
  // of it.
  std::string long_text(99, 'x');
  long_text += "\xc3\xbc" + std::string(900, 'y');  // "ü" across byte 100
  EXPECT_EQ(Sample(long_text), long_text.substr(0, 100));
}

}  // namespace
}  // namespace gateway::broker
