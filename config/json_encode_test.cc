/*
 * Pins the exact bytes the JSON encoder gives for points, data records and alarm records, and
 * checks that PointsWriter produces the same bytes as EncodeJSON. Number and string cases go
 * through ValueText, which wraps one value in a point, encodes it and cuts the value's text back
 * out, so a change to the point layout also means changing the prefix and suffix there. Fixed
 * tables hold the boundary values. Two seeded random tests compare many more inputs with
 * independent references: std::to_chars for numbers and ModelString for escaping.
 */
#include "config/json_encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace gateway::config {
namespace {

InfluxDataFormat Point(std::map<std::string, FieldValue> fields, std::string datapoint = "d",
                       int64_t timestamp = 0) {
  InfluxDataFormat p;
  p.Measurement = "data";
  // The first tag is always "P1", which the prefix in ValueText and the expected texts below
  // repeat.
  p.Tags = {"P1", std::move(datapoint)};
  p.Fields = std::move(fields);
  p.Timestamp = timestamp;
  return p;
}

// The text of one value as the only field "v" of one point.
std::string ValueText(const FieldValue& v) {
  absl::StatusOr<std::string> json = EncodeJSON(std::vector{Point({{"v", v}})});
  EXPECT_TRUE(json.ok()) << json.status();
  const std::string prefix = R"([{"measurement":"data","tags":{"Anlage":"P1","datapoint":"d"},"fields":{"v":)";
  const std::string suffix = R"(},"timestamp":0}])";
  // A failed encode or another layout gives "<bad>", so the caller's comparison fails with a
  // readable text and substr is not called with lengths that do not fit.
  if (!json.ok() || json->rfind(prefix, 0) != 0) return "<bad>";
  return json->substr(prefix.size(), json->size() - prefix.size() - suffix.size());
}

TEST(EncodeJSONTest, WholeText) {
  // The second point shows that data points keep empty members: an empty datapoint and an empty
  // string value are still written, unlike in the record kinds tested at the end.
  std::vector<InfluxDataFormat> points = {
      Point({{"Temp", 21.5}, {"value", 21.5}}, "/Line1/Temp", 900),
      Point({{"value", std::string("")}}, "", -5),
  };
  EXPECT_EQ(EncodeJSON(points).value(),
            R"([{"measurement":"data","tags":{"Anlage":"P1","datapoint":"/Line1/Temp"},)"
            R"("fields":{"Temp":21.5,"value":21.5},"timestamp":900},)"
            R"({"measurement":"data","tags":{"Anlage":"P1","datapoint":""},)"
            R"("fields":{"value":""},"timestamp":-5}])");
  EXPECT_EQ(EncodeJSON(std::vector<InfluxDataFormat>{}).value(), "[]");
}

TEST(EncodeJSONTest, FieldKeysInByteOrderAndEscaped) {
  std::vector<InfluxDataFormat> points = {
      Point({{"value", int64_t{1}}, {"", int64_t{2}}, {"Z", int64_t{3}}, {"\xc3\xa4", int64_t{4}},
             {"a<b", int64_t{5}}})};
  // Byte order puts the empty key first, then Z (0x5A), a (0x61), v (0x76) and last ä, whose first
  // byte is 0xC3. The order comes from the raw keys, before < is escaped.
  EXPECT_EQ(EncodeJSON(points).value(),
            R"([{"measurement":"data","tags":{"Anlage":"P1","datapoint":"d"},)"
            R"("fields":{"":2,"Z":3,"a\u003cb":5,"value":1,"ä":4},"timestamp":0}])");
}

TEST(EncodeJSONTest, Numbers) {
  struct Case {
    FieldValue value;
    std::string text;
  };
  // The pairs around 1e-6 and 1e21 fix where plain notation changes to exponent form: 1e-6 is
  // plain, 1e-7 is not, and 9.999999999999999e20 is plain while 1e21 is not. Some inputs have no
  // exact double and show the nearest one: 9007199254740993.0 is 2^53 + 1 and becomes
  // 9007199254740992. Negative zero keeps its sign.
  const Case cases[] = {
      {int64_t{0}, "0"},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {21.5, "21.5"},
      {12.0, "12"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1000.0, "1000"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {1e20, "100000000000000000000"},
      {999999999999999.9, "999999999999999.9"},
      {1e15, "1000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {1.2345678901234567e16, "12345678901234568"},
      {123456789012345678901.0, "123456789012345680000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      // Up to 15 significant digits, and more.
      {0.0001, "0.0001"},
      {-0.001, "-0.001"},
      {0.000123456789012345, "0.000123456789012345"},
      {123456789012345.0, "123456789012345"},
      {999999999999999.0, "999999999999999"},
      {99999999999999.99, "99999999999999.98"},
      {100000000000000.25, "100000000000000.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.00010000000000000002, "0.00010000000000000002"},
      {12345.678901234567, "12345.678901234567"},
      {std::string("on"), "\"on\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueText(c.value), c.text);
}

// Between 1e-6 and 1e21 a double is written in plain notation with the
// fewest significant digits that read back as the same double.
TEST(EncodeJSONTest, PlainNumbersUseTheShortestDigits) {
  // The fixed seed repeats the same values on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(7);
  // Drawing the exponent rather than the value spreads the samples evenly over the powers of ten;
  // a uniform draw up to 1e21 would hardly ever give a small number.
  std::uniform_real_distribution<double> exponent(-6.0, 21.0);
  for (int i = 0; i < 20000; ++i) {
    double v = std::pow(10.0, exponent(rng));
    // Also values with few digits, where trailing zeros must appear.
    if (i % 3 == 0) {
      // Rounds to about three significant digits. For v = 1234.5, floor(log10(v)) is 3, so unit is
      // 10 and v becomes 123 * 10 = 1230, whose last zero must appear in plain notation.
      const double unit = std::pow(10.0, std::floor(std::log10(v)) - 2);
      v = std::round(v / unit) * unit;
    }
    // Rounding can move a value onto or past an end of the range, for example up to 1e21, where
    // exponent form is right and the character check below would fail.
    if (!(v >= 1e-6 && v < 1e21)) continue;
    const std::string text = ValueText(v);
    ASSERT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
    double back = 0;
    // If parsing fails, back stays 0, which can't equal v because v is at least 1e-6.
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, v) << text;
    char sci[64];
    // Without a precision argument, to_chars gives the fewest digits that read back as the same
    // double, which makes it the reference for the length.
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const std::string mantissa(static_cast<const char*>(sci), std::find<const char*>(sci, end, 'e'));
    // Counts the mantissa digits without the point: 1.23e+03 has the mantissa "1.23", four
    // characters, so three digits.
    const size_t shortest = mantissa.size() - (mantissa.find('.') == std::string::npos ? 0 : 1);
    std::string digits;
    for (char c : text) {
      if (c != '.') digits.push_back(c);
    }
    // Zeros at either end only place the decimal point and are not significant: 0.0012 gives
    // "00012" and then "12", and 1230 gives "123".
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    ASSERT_LE(digits.size(), shortest) << text;
  }
}

TEST(EncodeJSONTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"A&B<1>", R"("A\u0026B\u003c1\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // truncated sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"/", R"("/")"},
      // Long texts, escapes on either side of 16-byte steps.
      {"0123456789abcdef\"0123456789abcde\xc3\xa4xyz0123456789abcdef",
       "\"0123456789abcdef\\\"0123456789abcde\xc3\xa4xyz0123456789abcdef\""},
      {"0123456789abcde&0123456789abcdef<\x01", R"("0123456789abcde\u00260123456789abcdef\u003c\u0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueText(FieldValue(c.in)), c.out) << c.in;
  // Tags and keys take the same rules.
  std::vector<InfluxDataFormat> points = {Point({{"k\"\n", int64_t{1}}}, "A&B")};
  // The datapoint is the last tag and directly precedes the fields, so one substring covers both a
  // tag value and a key.
  EXPECT_THAT(EncodeJSON(points).value(),
              ::testing::HasSubstr(R"("datapoint":"A\u0026B"},"fields":{"k\"\n":1})"));
}

// The escaping rules, one character at a time, as the model for the
// word-at-a-time writer.
std::string ModelString(const std::string& s) {
  // Must stay in step with the pieces of the random test below: a character that needs escaping
  // but has no case here would be copied raw, and the comparison would fail although the encoder
  // is right.
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Only the sequences the test alphabet holds: ä, U+2028, and a lone byte.
      if (s.compare(i, 2, "\xc3\xa4") == 0) {
        out += s.substr(i, 2);
        i += 2;
      } else if (s.compare(i, 3, "\xe2\x80\xa8") == 0) {
        out += "\\u2028";
        i += 3;
      } else {
        // Steps on by a single byte, so that each invalid byte gives one replacement.
        out += "\\ufffd";
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '<': out += "\\u003c"; break;
      case '&': out += "\\u0026"; break;
      case 0x01: out += "\\u0001"; break;
      default: out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out + "\"";
}

TEST(EncodeJSONTest, TextsOfEveryLengthWithEscapesAnywhere) {
  const std::vector<std::string> pieces = {"a", "b", "\"", "\\", "\n", "<", "&", "\x01",
                                           "\xc3\xa4", "\xe2\x80\xa8", "\xff", "z"};
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Lengths run from 0 to 39, but the last piece may be three bytes long, so a text can reach 41
    // bytes. That leaves room for two full 16-byte steps and a remainder.
    const size_t length = rng() % 40;
    // Mostly plain letters, so that long clean stretches occur.
    while (text.size() < length) text += rng() % 4 == 0 ? pieces[rng() % pieces.size()] : "x";
    ASSERT_EQ(ValueText(FieldValue(text)), ModelString(text)) << text;
  }
}

TEST(EncodeJSONTest, NonFiniteFailsTheWholeList) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string> cases[] = {
      {nan, "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
  };
  for (const auto& [v, message] : cases) {
    // The good point comes first, so the test shows that an error in a later point also discards
    // what was already encoded.
    std::vector<InfluxDataFormat> points = {Point({{"value", int64_t{1}}}), Point({{"value", v}})};
    absl::StatusOr<std::string> json = EncodeJSON(points);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.status().message(), message);
  }
}

// Written a point at a time from views: the bytes EncodeJSON gives for the
// same points, and a point it would refuse is left out with its message.
TEST(PointsWriterTest, SameBytesAsEncodeJSON) {
  // Finish can only be called on an rvalue, which a temporary is. With no point added, the result
  // must still be a complete array.
  EXPECT_EQ(PointsWriter(0).Finish(), "[]");
  PointsWriter out(16);  // grows beyond its estimate
  std::vector<InfluxDataFormat> points;
  for (int i = 0; i < 50; ++i) {
    PointView view;
    view.measurement = "data";
    view.anlage = "P<1>";
    view.datapoint = i % 2 == 0 ? "/a/\"b\"" : "/caf\xc3\xa9";
    // The keys are given in ascending byte order, as PointView requires; the map in
    // InfluxDataFormat sorts by itself, so the two outputs can only match if this order is kept.
    view.fields[0] = {"b", int64_t{-i}};
    // Both branches name the variant type because the conditional operator needs a common type for
    // a double and a text.
    view.fields[1] = {"value", i % 3 == 0 ? PointView::Value(0.1 * i) : PointView::Value("t\n")};
    // At every fifth point fields[1] is set but not counted, so the writer must ignore it.
    view.field_count = i % 5 == 0 ? 1 : 2;
    view.timestamp = 1718000000000 + i;
    ASSERT_TRUE(out.Add(view).ok());
    InfluxDataFormat& p = points.emplace_back();
    p.Measurement = view.measurement;
    p.Tags.Anlage = view.anlage;
    p.Tags.Datapoint = view.datapoint;
    // Copies only the counted fields and turns the views into owned strings, so both encoders get
    // the same data.
    for (size_t f = 0; f < view.field_count; ++f) {
      const auto& [key, value] = view.fields[f];
      if (const auto* text = std::get_if<std::string_view>(&value)) {
        p.Fields[std::string(key)] = std::string(*text);
      } else if (const auto* integer = std::get_if<int64_t>(&value)) {
        p.Fields[std::string(key)] = *integer;
      } else {
        p.Fields[std::string(key)] = std::get<double>(value);
      }
    }
    p.Timestamp = view.timestamp;
  }
  PointView refused;
  refused.fields[0] = {"value", std::numeric_limits<double>::infinity()};
  refused.field_count = 1;
  // The refusal comes after 50 accepted points. The count and the final text then show that
  // nothing of the refused point, not even a comma, stays in the buffer.
  EXPECT_EQ(out.Add(refused).message(), "json: unsupported value: +Inf");
  EXPECT_EQ(out.count(), 50u);
  EXPECT_EQ(std::move(out).Finish(), *EncodeJSON(points));
}

TEST(EncodeJSONTest, DataRecordsLeaveOutEmptyMembers) {
  // The middle record has no members set and still appears as {}, so the array keeps its length. A
  // timestamp of -1 is written, since only 0 counts as empty.
  std::vector<MqttDataFormat> records = {{"1.5", "m1", "/a", 7}, {}, {"", "", "", -1}};
  EXPECT_EQ(EncodeJSON(records).value(),
            R"([{"value":"1.5","mongoId":"m1","datapoint":"/a","timestamp":7},{},{"timestamp":-1}])");
  EXPECT_EQ(EncodeJSON(std::vector<MqttDataFormat>{}).value(), "[]");
}

TEST(EncodeJSONTest, AlarmRecordsLeaveOutEmptyMembers) {
  MqttAlarmFormat full{"gw<1>", 3, "Class", 99, {"on", "x\"y"}, {"s"}};
  MqttAlarmFormat sparse;
  sparse.AlarmClassName = "Only";
  // A list holding one empty text is not an empty list, so the member is written as [""].
  sparse.StateText = {""};
  // In the sparse record the first written member follows omitted ones, so a comma must depend on
  // what was written before and not on the member's position.
  EXPECT_EQ(EncodeJSON(std::vector{sparse, full}).value(),
            R"([{"alarmClassName":"Only","stateText":[""]},)"
            R"({"gatewayUid":"gw\u003c1\u003e","alarmClassId":3,"alarmClassName":"Class",)"
            R"("raiseTime":99,"eventText":["on","x\"y"],"stateText":["s"]}])");
}

}  // namespace
}  // namespace gateway::config
