/*
 * Checks how one buffered record becomes a published data point, mostly by comparing encoded JSON
 * text or final strings with expected ones. Tests that go through a whole record with a plant name
 * share a fixture that points the global configuration at a local object and restores it
 * afterwards. Node id, field name and value parsing are also tested on their own, without that
 * fixture. Two tests run both the copying conversion and the one that consumes its record, since
 * these take different routes to the same path text.
 */
#include "internal/handler/grpc/convert.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/json_encode.h"
#include "gtest/gtest.h"

namespace gateway::buffer {
namespace {

using config::FieldValue;

// GoogleTest builds a new fixture object for each test, so a plant name changed in one test does
// not reach the next.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Plant = "P1";
    saved_ = config::GlobalConfig;
    config::GlobalConfig = &cfg_;
  }
  // cfg_ dies with the fixture, so the global pointer must leave it first. This runs even when a
  // failed ASSERT has ended the test body early.
  void TearDown() override { config::GlobalConfig = saved_; }

  // The published JSON text of one record.
  static std::string Published(const config::Data& record) {
    // An encoding failure becomes ordinary text, so the caller's string comparison fails and
    // prints the status message instead of reading a result that isn't there.
    absl::StatusOr<std::string> json =
        config::EncodeJSON(std::vector{convertToInfluxFormat(record)});
    return json.ok() ? *json : "error: " + std::string(json.status().message());
  }

  config::MQTTConfig cfg_;
  const config::MQTTConfig* saved_ = nullptr;
};

TEST_F(ConvertTest, ConversionTable) {
  struct Case {
    std::string node_id, path, value;
    std::string datapoint, fields;
  };
  // The fields column lists keys in sorted order, so "Temp" and "" come before "value". A path
  // ending in "value", as from "Tank.value", gives one entry because both keys would be the same.
  const Case cases[] = {
      {R"(ns=3;s="Line1"."Temp")", "", "21.50", "/Line1/Temp", R"({"Temp":21.5,"value":21.5})"},
      {"ns=2;s=Machine.Motor.Speed", "", "150", "/Machine/Motor/Speed",
       R"({"Speed":150,"value":150})"},
      {"ns=2;i=85", "", "on", "ns=2;i=85", R"({"ns=2;i=85":"on","value":"on"})"},
      {"any", "Hall2/Press/pressure", "7", "Hall2/Press/pressure", R"({"pressure":7,"value":7})"},
      {"ns=3;s=Tank.value", "", "2.0", "/Tank/value", R"({"value":2})"},
      {"any", "Line1/", "-3", "Line1/", R"({"":-3,"value":-3})"},
      {"ns=3;s=", "", "1e400", "/", R"({"":"1e400","value":"1e400"})"},
      {"", "", "", "", R"({"value":""})"},
      // Only the first ";s=" splits; the rest is kept.
      {"ns=1;s=a;s=b.c", "", "1", "/a;s=b/c", R"({"c":1,"value":1})"},
      // Ids longer than a short string's inline room, quotes at either end.
      {R"(ns=3;s="Halle2"."Klima"."Temperatur")", "", "x", "/Halle2/Klima/Temperatur",
       R"({"Temperatur":"x","value":"x"})"},
      {R"(nsu=http://example.com/UA/;s="""a".b")", "", "1", "/a/b", R"({"b":1,"value":1})"},
  };
  for (const Case& c : cases) {
    // The initializer is positional: node id, value, Mongo id, timestamp, path, category. The
    // Mongo id and category do not appear in the expected JSON.
    config::Data record{c.node_id, c.value, "m1", 900, c.path, "cat"};
    EXPECT_EQ(Published(record),
              R"([{"measurement":"data","tags":{"Anlage":"P1","datapoint":")" + c.datapoint +
                  R"("},"fields":)" + c.fields + R"(,"timestamp":900}])")
        << c.node_id << " | " << c.path << " | " << c.value;
    // The batch form, which takes the record over, gives the same point.
    std::vector<config::InfluxDataFormat> taken(1);
    // The explicit copy is a temporary, which selects the consuming overload and leaves record
    // intact for the comparison below. The target must be default-constructed, because conversion
    // adds fields without clearing old ones.
    convertToInfluxFormat(config::Data(record), taken[0]);
    EXPECT_EQ(config::EncodeJSON(taken).value(), Published(record)) << c.node_id << " | " << c.path;
  }
}

TEST_F(ConvertTest, PlantIsReadAtConversion) {
  config::Data record{"", "1", "", 0, "a/b", ""};
  EXPECT_EQ(convertToInfluxFormat(record).Tags.Anlage, "P1");
  cfg_.Plant = "Werk 2";
  EXPECT_EQ(convertToInfluxFormat(record).Tags.Anlage, "Werk 2");
  // With no configuration the conversion skips the assignment, so the tag keeps its empty default.
  // TearDown puts the earlier pointer back.
  config::GlobalConfig = nullptr;
  EXPECT_EQ(convertToInfluxFormat(record).Tags.Anlage, "");
}

// A value that reads as NaN or an infinity travels as its own text, so the
// rest of its batch can still be published.
TEST_F(ConvertTest, NonFiniteValueKeepsItsText) {
  for (std::string text : {"NaN", "nan", "-Infinity", "inf", "+INF"}) {
    std::vector<config::InfluxDataFormat> batch = {
        convertToInfluxFormat({"", "1", "", 1, "a/x", ""}),
        convertToInfluxFormat({"", text, "", 2, "a/y", ""}),
    };
    absl::StatusOr<std::string> json = config::EncodeJSON(batch);
    // Must be an ASSERT: the lines below dereference json, which holds no string on failure.
    ASSERT_TRUE(json.ok()) << text << ": " << json.status();
    EXPECT_NE(json->find(R"("fields":{"value":1,"x":1})"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("fields":{"value":")" + text + R"(","y":")" + text + R"("})"),
              std::string::npos)
        << *json;
  }
}

TEST(NodeIdTest, Normalize) {
  EXPECT_EQ(normalizeNodeId(R"(ns=3;s="Line1"."Temp")"), "/Line1/Temp");
  // The text after ";s=" has no quotes, so "Machine." and "Motor.Sp" are converted as whole
  // eight-byte words and "eed" byte by byte.
  EXPECT_EQ(normalizeNodeId("ns=2;s=Machine.Motor.Speed"), "/Machine/Motor/Speed");
  EXPECT_EQ(normalizeNodeId("ns=2;i=85"), "ns=2;i=85");
  EXPECT_EQ(normalizeNodeId("ns=1;g=1053f6b0-d0c6"), "ns=1;g=1053f6b0-d0c6");
  EXPECT_EQ(normalizeNodeId(";s=a"), "/a");
  EXPECT_EQ(normalizeNodeId("ns=3;s="), "/");
  EXPECT_EQ(normalizeNodeId("ns=3;S=a.b"), "ns=3;S=a.b");
  EXPECT_EQ(normalizeNodeId(""), "");
}

// Ids of every length with quotes and dots anywhere, converted from a copy
// and in the record's own buffer.
TEST(NodeIdTest, NormalizeAnyMix) {
  const std::string pattern = R"(Ab."c".d"ef"..gh.i"j")";
  // The two prefixes are 7 and 8 bytes long, so in-place conversion is tried with the source at
  // two distances from the start of the buffer.
  for (const std::string prefix : {"ns=3;s=", "ns=12;s="}) {
    for (size_t start = 0; start < pattern.size(); ++start) {
      // Lengths 0 to 40 give zero to five full words, with every tail of 0 to 7 bytes.
      for (size_t len = 0; len <= 40; ++len) {
        std::string rest;
        for (size_t i = 0; i < len; ++i) rest += pattern[(start + i) % pattern.size()];
        std::string want = "/";
        for (char c : rest) {
          if (c != '"') want += c == '.' ? '/' : c;
        }
        EXPECT_EQ(normalizeNodeId(prefix + rest), want) << prefix + rest;
        config::InfluxDataFormat point;
        // An empty path and a temporary record are both needed to reach the conversion inside the
        // id's own buffer.
        convertToInfluxFormat(config::Data{prefix + rest, "1", "", 0, "", ""}, point);
        EXPECT_EQ(point.Tags.Datapoint, want) << prefix + rest;
      }
    }
  }
}

TEST(FieldNameTest, Extract) {
  EXPECT_EQ(extractFieldName(""), "value");
  EXPECT_EQ(extractFieldName("temp"), "temp");
  EXPECT_EQ(extractFieldName("a/b/temp"), "temp");
  // A trailing slash gives an empty name; the fallback "value" applies to an entirely empty path.
  EXPECT_EQ(extractFieldName("a/"), "");
  EXPECT_EQ(extractFieldName("/"), "");
}

// Puts the chosen type in front of the value, so integer 42 and double 42 cannot be confused.
// Seventeen significant digits tell any two different finite doubles apart, and the sign of -0 is
// kept.
std::string Describe(const FieldValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return "int " + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    // Handled separately because printf's spelling of NaN can vary between platforms.
    if (std::isnan(*d)) return "float nan";
    char buf[64];
    std::snprintf(buf, sizeof buf, "float %.17g", *d);
    return buf;
  }
  return "text " + std::get<std::string>(v);
}

TEST(ParseValueTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Rows near a limit show which rule gives way. 9223372036854775808 is 2^63, one too many for a
  // positive integer, so it becomes a double, while the same digits with a minus still fit.
  // "1_000" fails as an integer on its underscore but passes as a double. Out of range, "1e400"
  // has a leading exponent of 0 + 400 and stays text; "1e-400" has 0 - 400 and becomes 0.
  const Case cases[] = {
      {"42", "int 42"},
      {"+42", "int 42"},
      {"0042", "int 42"},
      {"000000000000000000000000042", "int 42"},
      {"-0000000000000000000000009223372036854775808", "int -9223372036854775808"},
      {"+9223372036854775807", "int 9223372036854775807"},
      {"-0", "int 0"},
      {"9007199254740993", "int 9007199254740993"},
      {"9223372036854775807", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"9223372036854775808", "float 9.2233720368547758e+18"},
      {"99999999999999999999", "float 1e+20"},
      {"12.0", "float 12"},
      {"21.50", "float 21.5"},
      {"1.", "float 1"},
      {".5", "float 0.5"},
      {"-.5", "float -0.5"},
      {"2e3", "float 2000"},
      {"1E-7", "float 9.9999999999999995e-08"},
      {"1e+3", "float 1000"},
      {"-0.0", "float -0"},
      {"1e-400", "float 0"},
      {"-1e-400", "float -0"},
      {"4.9e-324", "float 4.9406564584124654e-324"},
      {"1.7976931348623157e308", "float 1.7976931348623157e+308"},
      {"0x1p-2", "float 0.25"},
      {"0X1.8P1", "float 3"},
      {"-0x10p0", "float -16"},
      {"0x_1p0", "float 1"},
      {"0x1p-1080", "float 0"},
      {"1_000", "float 1000"},
      {"1_000.5", "float 1000.5"},
      {"1.0_5", "float 1.05"},
      {"1e1_0", "float 10000000000"},
      {"inf", "float inf"},
      {"+Infinity", "float inf"},
      {"-INF", "float -inf"},
      {"NaN", "float nan"},
      {"nAn", "float nan"},
      // Texts.
      {"1e400", "text 1e400"},
      {"-1e400", "text -1e400"},
      {"0x1p2000", "text 0x1p2000"},
      {"0x1F", "text 0x1F"},
      {"0x10", "text 0x10"},
      {"1,5", "text 1,5"},
      {" 5", "text  5"},
      {"5 ", "text 5 "},
      {"true", "text true"},
      {"", "text "},
      {"+", "text +"},
      {"-", "text -"},
      {".", "text ."},
      {"e5", "text e5"},
      {"1e", "text 1e"},
      {"1e+", "text 1e+"},
      {"1..2", "text 1..2"},
      {"1.2.3", "text 1.2.3"},
      {"_1", "text _1"},
      {"1_", "text 1_"},
      {"1__0", "text 1__0"},
      {"1_.5", "text 1_.5"},
      {"1._5", "text 1._5"},
      {"1_e5", "text 1_e5"},
      {"1e_5", "text 1e_5"},
      {"0x1_p0", "text 0x1_p0"},
      {"0x__1p0", "text 0x__1p0"},
      {"0xp1", "text 0xp1"},
      {"0x1p", "text 0x1p"},
      {"0x1.8", "text 0x1.8"},
      {"+nan", "text +nan"},
      {"-nan", "text -nan"},
      {"infinit", "text infinit"},
      {"++1", "text ++1"},
      {"+-1", "text +-1"},
      {"1e5x", "text 1e5x"},
      {"0b101", "text 0b101"},
      {"١٢", "text ١٢"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(parseValue(c.in)), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace gateway::buffer
