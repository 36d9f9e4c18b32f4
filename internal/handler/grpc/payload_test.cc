#include "internal/handler/grpc/payload.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/grpc/payload_common.h"

namespace gateway::buffer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One record as "nodeid|value|mongoid|timestamp|path|category".
std::string Show(const config::Data& d) {
  return d.NodeId + "|" + d.Value + "|" + d.MongoId + "|" + std::to_string(d.Timestamp) + "|" +
         d.Path + "|" + d.Category;
}

std::vector<std::string> Show(const std::vector<config::Data>& records) {
  std::vector<std::string> out;
  for (const auto& d : records) out.push_back(Show(d));
  return out;
}

// Decodes through the public entry point and checks that the general
// reader agrees, so every JSON case here also pins the YAML path.
std::vector<std::string> Decode(std::string_view msg) {
  std::vector<std::string> got = Show(DecodePayload(msg));
  absl::Status ignored;
  EXPECT_EQ(Show(payload_internal::DecodeYaml(msg, &ignored)), got) << "payload: " << msg;
  return got;
}

struct Case {
  std::string payload;
  std::vector<std::string> records;
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Decode(c.payload), c.records) << "payload: " << c.payload;
}

TEST(DecodePayloadTest, JsonArrays) {
  RunTable({
      {R"([{"nodeid":"ns=3;s=\"Line1\".\"Temp\"","value":"21.50","mongoid":"m1","timestamp":900,"path":"","category":"temp"}])",
       {R"(ns=3;s="Line1"."Temp"|21.50|m1|900||temp)"}},
      // Keys match exactly; others are ignored.
      {R"([{"nodeId":"x","Value":"1","value":"2","other":{"a":[1]}}])", {"|2||0||"}},
      {R"([null, 5, {"value": "1"}])", {"|||0||", "|1||0||"}},
      {R"([])", {}},
      {R"([[], "x", true, 1.5, {}])", {"|||0||"}},
      // Later duplicates win, also when they empty the field.
      {R"([{"value":"a","value":"b","path":"p","path":{}}])", {"|b||0||"}},
      // Non-string values as text.
      {R"([{"value":true,"path":null,"nodeid":false,"category":[1]}])", {"false|true||0||"}},
      {R"([{"value":21.50,"mongoid":-0,"path":1e3}])", {"|21.50|-0|0|1e3|"}},
      // Timestamps.
      {R"([{"timestamp":"900"},{"timestamp":900.9},{"timestamp":-900.9},{"timestamp":1.7e3}])",
       {"|||0||", "|||900||", "|||-900||", "|||1700||"}},
      {R"([{"timestamp":9223372036854775807},{"timestamp":-9223372036854775808}])",
       {"|||9223372036854775807||", "|||-9223372036854775808||"}},
      {R"([{"timestamp":9223372036854775808},{"timestamp":1e19},{"timestamp":true},{"timestamp":null}])",
       {"|||0||", "|||0||", "|||0||", "|||0||"}},
      // An integer that does not fit gives 0 even where its nearest double
      // would fit; a float literal of the same value is cut.
      {R"([{"timestamp":-9223372036854775809},{"timestamp":-9223372036854775808.0}])",
       {"|||0||", "|||-9223372036854775808||"}},
      {R"([{"timestamp":99999999999999999999},{"timestamp":-99999999999999999999}])",
       {"|||0||", "|||0||"}},
      // Escapes are undone; characters beyond U+FFFF come as raw UTF-8.
      {R"([{"value":"a\"b\\c\n\t\u00e4\u20ac","path":"😀/x"}])",
       {"|a\"b\\c\n\t\xc3\xa4\xe2\x82\xac||0|😀/x|"}},
      {R"([{"val\u0075e":"1","\u0070ath":"p","value\u0000":"x"}, {"value":"a\u0000\u007f\u0085"}])",
       {"|1||0|p|", std::string("|a\0\x7f\xc2\x85||0||", 11)}},
      // Pretty-printed, with line breaks between tokens.
      {"[\n  {\n    \"value\": \"1\",\n    \"timestamp\": 5\n  }\n]\n", {"|1||5||"}},
  });
}

TEST(DecodePayloadTest, YamlBlockAndFlow) {
  RunTable({
      {"- nodeid: ns=2;s=A.B\n  value: 21.50\n  timestamp: 900\n  path: ''\n  category: c\n",
       {"ns=2;s=A.B|21.50||900||c"}},
      // Texts as written, whatever they would otherwise mean.
      {"- {value: true, path: 0x1F, nodeid: 1.0e+3, category: 2001-12-14}",
       {"1.0e+3|true||0|0x1F|2001-12-14"}},
      {"- {value: ~, path: null, nodeid: , category: NULL, mongoid: 'null'}", {"||null|0||"}},
      {"- {value: 'it''s', path: \"\\x41\\u00e4\\t\", nodeid: plain text here}",
       {"plain text here|it's||0|A\xc3\xa4\t|"}},
      {"- value: |\n    line1\n    line2\n  path: >\n    folded\n    text\n",
       {"|line1\nline2\n||0|folded text\n|"}},
      {"- value: multi\n    line plain\n", {"|multi line plain||0||"}},
      // A collection as value empties the field; the record stays.
      {"- value: [1, 2]\n  path: {a: b}\n  nodeid: x\n", {"x|||0||"}},
      // Null elements: written, ~, or nothing at all.
      {"- null\n- ~\n-\n- 'null'\n- [a]\n- {}\n", {"|||0||", "|||0||", "|||0||", "|||0||"}},
      // Only the first document counts, whatever follows it.
      {"- {value: a}\n---\n- {value: b}\n", {"|a||0||"}},
      {"- {value: a}\n...\n]]] not yaml [[[\n", {"|a||0||"}},
      // The first document ends where its root node ends.
      {R"([{"value":"a"},{"value":"b",}]] trailing)", {"|a||0||", "|b||0||"}},
      {"%YAML 1.1\n---\n- {value: a}\n", {"|a||0||"}},
      {"# only a comment\n- {value: a} # trailing\n", {"|a||0||"}},
      {"\xef\xbb\xbf- {value: a}\n", {"|a||0||"}},
      // An escaped backslash before a slash is no slash escape.
      {"\xef\xbb\xbf- {value: \"\xc3\xa4/\", path: \"x\\\\/y\"}\n", {"|\xc3\xa4/||0|x\\/y|"}},
      {"- {value: a}\r\n- {value: b}\r\n", {"|a||0||", "|b||0||"}},
  });
}

TEST(DecodePayloadTest, TimestampForms) {
  struct TsCase {
    std::string scalar;
    int64_t want;
  };
  const TsCase cases[] = {
      {"900", 900},        {"+42", 42},          {"-42", -42},       {"0x1F", 31},
      {"0x1f", 31},        {"-0x10", -16},       {"017", 15},        {"-017", -15},
      {"0b101", 5},        {"1_000", 1000},      {"0x_FF", 255},     {"0", 0},
      {"1.7e3", 1700},     {"1.9", 1},           {"-1.9", -1},       {".5", 0},
      {"1_000.5", 1000},   {"1e18", 1000000000000000000},            {"1E3", 1000},
      {"9223372036854775807", INT64_MAX},        {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},                {"0x8000000000000000", 0},
      {"1e19", 0},         {"1e400", 0},         {"-1e400", 0},      {"1e-400", 0},
      {"019", 0},          {"0b102", 0},         {"0X1F", 0},        {"0o17", 0},
      {"'900'", 0},        {"\"900\"", 0},       {"true", 0},        {"~", 0},
      {"2001-12-14", 0},   {".inf", 0},          {".nan", 0},        {"12:30", 0},
      {"1_", 1},           {"0x", 0},            {"1e3", 1000},      {"5.", 5},            {"[1]", 0},         {"{a: 1}", 0},
  };
  for (const TsCase& c : cases) {
    std::vector<config::Data> records = DecodePayload("- timestamp: " + c.scalar + "\n");
    ASSERT_EQ(records.size(), 1u) << c.scalar;
    EXPECT_EQ(records[0].Timestamp, c.want) << c.scalar;
  }
}

TEST(DecodePayloadTest, AnchorsAliasesAndMerges) {
  RunTable({
      {"- &r {nodeid: a, value: '1'}\n- *r\n", {"a|1||0||", "a|1||0||"}},
      {"- {value: &v shared, path: *v}\n", {"|shared||0|shared|"}},
      {"- &n ~\n- *n\n", {"|||0||", "|||0||"}},
      // Keys of the mapping itself win over merged keys, wherever they stand.
      {"- &base {value: '1', path: p, category: c}\n- {<<: *base, path: q}\n- {path: q, <<: *base}\n",
       {"|1||0|p|c", "|1||0|q|c", "|1||0|q|c"}},
      // Among merged mappings the first wins; merges nest.
      {"- &a {value: a}\n- &b {value: b, path: b}\n- &c {<<: [*a, *b]}\n- {<<: *c, nodeid: n}\n",
       {"|a||0||", "|b||0|b|", "|a||0|b|", "n|a||0|b|"}},
      {"- {<<: {value: inline}}\n", {"|inline||0||"}},
      // A quoted "<<" is an ordinary key.
      {"- &a {value: a}\n- {'<<': *a}\n", {"|a||0||", "|||0||"}},
      {"[{\"value\": \"a\"}, {\"<<\": {\"value\": \"b\"}}]", {"|a||0||", "|||0||"}},
      // An alias as key.
      {"- {&k value: x, *k : y}\n", {"|y||0||"}},
  });
}

TEST(DecodePayloadTest, NoRecordsAtAll) {
  const std::string cases[] = {
      "",
      "   \n",
      "# nothing\n",
      R"({"records": []})",
      "nodeid: x\nvalue: y\n",
      "just text",
      "42",
      // Escapes the format refuses.
      R"([{"value":"a"},{"path":"a\/b"}])",
      R"([{"value":"\ud83d\ude00"}])",
      R"([{"value":"\ud800"}])",
      R"(["\/"])",
      "- {value: a}\n- {\"k\\/\": b}\n",
      // Found after multi-byte characters and a BOM as well.
      "\xef\xbb\xbf- {value: \"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\", path: \"x\\/y\"}\n",
      // Bytes and characters.
      "[{\"value\":\"a\xff\"}]",
      "[{\"value\":\"\xc0\x80\"}]",
      "[{\"value\":\"\xed\xa0\x80\"}]",
      std::string("[{\"value\":\"a\0b\"}]", 17),
      "[{\"value\":\"a\x01\"}]",
      "- value: a\x7f\n",
      "- value: a\xc2\x85\n",
      "- value: a\xc2\x9f\n",
      "- value: \xef\xbf\xbe\n",
      // Anywhere in the first document, also after its last record.
      "- {value: a}\n- \x01\n",
      "- {value: a}\n\x01",
      "- {value: a}\n# note \x01\n",
      "- {value: a}\n- b\n\xff",
      "[{\"value\":\"a\"},\x01]",
      "[{\"value\":\"a\x7f\"}]\n---\n",
      // Syntax errors anywhere in the first document.
      R"([{"value":"a"},{"value":"b"})",
      "- {value: a}\n- [\n",
      "- value: a\n bad indent: here\n",
      "- {value: 'a}\n",
      // Unknown and self-referencing aliases, bad merges.
      "- *nowhere\n",
      "- &a {value: x, y: *a}\n",
      "- {<<: scalar}\n",
      "- {<<: [{value: a}, b]}\n",
  };
  for (const std::string& payload : cases) {
    absl::Status error;
    EXPECT_THAT(DecodePayload(payload, &error), IsEmpty()) << "payload: " << payload;
    EXPECT_FALSE(error.ok()) << "payload: " << payload;
    EXPECT_THAT(payload_internal::DecodeYaml(payload, &error), IsEmpty()) << "payload: " << payload;
  }
}

TEST(DecodePayloadTest, SampleBatchesGiveTheSameRecords) {
  const char* dir = std::getenv("GATEWAY_SOURCE_DIR");
  ASSERT_NE(dir, nullptr);
  auto read = [&](const std::string& name) {
    std::ifstream in(std::string(dir) + "/bench/data/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string json = read("batch500.json");
  const std::string yaml = read("batch500.yaml");
  ASSERT_FALSE(json.empty());
  ASSERT_TRUE(payload_internal::DecodeJsonFast(json).has_value());
  std::vector<std::string> from_json = Show(DecodePayload(json));
  ASSERT_EQ(from_json.size(), 500u);
  EXPECT_EQ(Show(DecodePayload(yaml)), from_json);
  absl::Status ignored;
  EXPECT_EQ(Show(payload_internal::DecodeYaml(json, &ignored)), from_json);
  EXPECT_EQ(from_json[0], R"(ns=3;s="Halle2"."Klima"."T"|21.1|66669980a36ad4f4f02f61ff|1718000000000|Halle2/Hallenluft/temp|temperature)");
}

// The fast reader scans strings 16 bytes at a time. Every tricky construct,
// moved across such a boundary byte by byte, must give what the general
// reader gives; the plain ones must stay with the fast reader.
TEST(DecodePayloadTest, FastReaderAcrossBlockBoundaries) {
  struct Construct {
    std::string record;  // one object of the array
    bool fast;           // the fast reader must take it
  };
  const Construct constructs[] = {
      {R"({"nodeid":"ns=3;s=\"A\".\"B\"","value":"1"})", true},
      {R"({"value":"a\\","path":"p"})", true},              // escaped backslash before a quote
      {R"({"value":"a\\\"b","path":"p"})", true},           // backslash, then an escaped quote
      {R"({"value":"\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"})", true},
      {R"({"value":"a\/b"})", false},                       // YAML knows no \/
      {R"({"value":"a\\/b"})", true},                       // backslash, then a slash
      {R"({"value":"\ud83d\ude00"})", false},               // surrogate escapes
      {R"({"value":"\\ud83d"})", true},                     // plain text
      {R"({"value":"\u00e4:"})", true},
      {"{\"value\"\n:\"x\"}", false},                       // line break before ':'
      {"{\"value\": \"x\",\n \"path\":\"p\"}", true},
      {"{\"value\" :\"x\"}", false},
      {"{\"value\":\"a\tb\"}", false},                      // raw tab in a string
      {"{\"value\":\"\xc2\x85\"}", false},                  // C1 control
      {"{\"value\":\"\xc2\xa0\xc2\xb0\"}", true},
      {"{\"value\":\"\xe2\x80\xa8\"}", false},              // line separator
      {"{\"value\":\"\xe2\x82\xac\"}", true},
      {"{\"value\":\"\xef\xbb\xbf\"}", false},              // BOM
      {"{\"value\":\"\xef\xbf\xbe\"}", false},              // U+FFFE
      {"{\"value\":\"\x7f\"}", false},                      // DEL
      {"{\"" + std::string(1100, 'k') + "\":\"x\",\"value\":\"v\"}", false},  // key too long for YAML
      {"{\"value\":\"" + std::string(1100, 'v') + "\"}", true},
      // Numbers and other plain scalars, as texts and as timestamps.
      {R"({"value":-21.50e+1,"path":0,"nodeid":true,"category":null,"timestamp":1.9e3})", true},
      {R"({"timestamp":-9223372036854775808,"value":1e400,"path":-0.0})", true},
      {R"({"timestamp":18446744073709551616})", true},
      {R"({"value":01})", false},
      {R"({"value":1.})", false},
      {R"({"value":.5})", false},
      {R"({"value":+1})", false},
      {R"({"value":1e})", false},
      {R"({"value":tru})", false},
      {R"({"value":nulls})", false},
      // Escapes in keys, nested values passed over.
      {R"({"val\u0075e":"\u00e4\u20ac\n","x":[1,{"a":[],"b":{}},"s"],"y":{"z":null}})", true},
      {R"({"value":"a\u00g0"})", false},
      {R"({"value":"a\x41"})", false},
      {R"({"x":[1,,2]})", false},
      {R"({"x":{"a" 1}})", false},
      {R"({"x":[1}})", false},
      {R"({"value":"a","value":})", false},
  };
  EXPECT_FALSE(payload_internal::DecodeJsonFast("").has_value());
  for (const Construct& c : constructs) {
    for (size_t shift = 0; shift < 140; ++shift) {
      // The padding is a record of its own, before the one under test.
      const std::string msg =
          "[{\"path\":\"" + std::string(shift, 'p') + "\"}," + c.record + ",{\"value\":\"end\"}]";
      const std::optional<std::vector<config::Data>> fast = payload_internal::DecodeJsonFast(msg);
      EXPECT_EQ(fast.has_value(), c.fast) << "payload: " << msg;
      absl::Status ignored;
      const std::vector<std::string> general = Show(payload_internal::DecodeYaml(msg, &ignored));
      if (fast) {
        EXPECT_EQ(Show(*fast), general) << "payload: " << msg;
        EXPECT_EQ(general.size(), 3u) << "payload: " << msg;
      }
      EXPECT_EQ(Show(DecodePayload(msg)), general) << "payload: " << msg;
    }
  }
}

// Inputs built to blow up a naive reader finish quickly, in bounded memory.
TEST(DecodePayloadTest, HostileShapes) {
  // Deep nesting, balanced and not.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_THAT(DecodePayload(deep), IsEmpty());
  EXPECT_THAT(DecodePayload(std::string(200000, '[')), IsEmpty());
  EXPECT_THAT(DecodePayload(std::string(100000, '{')), IsEmpty());
  auto nested_value = [](int depth) {
    return "[{\"value\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"path\":\"p\"}]";
  };
  EXPECT_THAT(Show(DecodePayload(nested_value(90))), ElementsAre("|||0|p|"));
  EXPECT_THAT(Show(DecodePayload(nested_value(120))), ElementsAre("|||0|p|"));
  EXPECT_THAT(Show(DecodePayload(nested_value(50000))), ElementsAre("|||0|p|"));
  // Deep in block context: libyaml reads it, the reader keeps none of it.
  std::string block = "- value: v\n  x:\n";
  for (int i = 0; i < 300; ++i) block += std::string(4 + 2 * i, ' ') + "-\n";
  block += "- value: w\n";
  EXPECT_THAT(Show(DecodePayload(block)), ElementsAre("|v||0||", "|w||0||"));
  // Far deeper, libyaml's own stacks would grow with it: no records.
  std::string deeper = "- value: v\n  x:\n  - ";
  for (int i = 0; i < 20000; ++i) deeper += "- ";
  deeper += "z\n- value: w\n";
  EXPECT_THAT(DecodePayload(deeper), IsEmpty());

  // Billion laughs: each level refers to the one before ten times.
  std::string laughs = "- &a0 {value: lol}\n";
  for (int i = 1; i <= 30; ++i) {
    laughs += "- &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  laughs += "- {<<: *a0, path: end}\n";
  EXPECT_THAT(Show(DecodePayload(laughs)), ElementsAre("|lol||0||", "|lol||0|end|"));

  // Many mappings merging one long sequence of mappings.
  std::string merges = "- &m0 {value: v}\n- &s [*m0";
  for (int i = 0; i < 30000; ++i) merges += ",*m0";
  merges += "]\n";
  for (int i = 0; i < 30000; ++i) merges += "- {<<: *s}\n";
  EXPECT_EQ(DecodePayload(merges).size(), 30001u);

  // One long scalar repeated through aliases: refused, not copied.
  std::string wide = "- &big {value: " + std::string(1 << 20, 'x') + "}\n";
  for (int i = 0; i < 200; ++i) wide += "- *big\n";
  absl::Status error;
  EXPECT_THAT(DecodePayload(wide, &error), IsEmpty());
  EXPECT_EQ(error.code(), absl::StatusCode::kResourceExhausted);
  // Within budget, aliases repeat records as usual.
  std::string few = "- &r {value: " + std::string(1000, 'y') + "}\n- *r\n- *r\n";
  EXPECT_EQ(DecodePayload(few).size(), 3u);
}

// Whatever the payload's size, its records take at most 16 MiB, counting
// their texts and each record's own size: a larger payload no longer buys
// a larger allowance, and tiny records count too.
TEST(DecodePayloadTest, DecodedSizeHasAnAbsoluteCap) {
  // 320 KiB of payload, 20 MiB of text: within 64 times the payload.
  std::string wide = "- &big {value: " + std::string(100 << 10, 'x') + "}\n";
  while (wide.size() < (320 << 10)) wide += "- *big\n";
  absl::Status error;
  EXPECT_THAT(DecodePayload(wide, &error), IsEmpty());
  EXPECT_EQ(error.code(), absl::StatusCode::kResourceExhausted);

  auto nulls = [](size_t count) {
    std::string json = "[null";
    for (size_t i = 1; i < count; ++i) json += ",null";
    return json + "]";
  };
  const size_t most = payload_internal::kMaxDecodedSize / sizeof(config::Data);
  EXPECT_EQ(DecodePayload(nulls(most), &error).size(), most);
  EXPECT_TRUE(error.ok()) << error;
  EXPECT_THAT(DecodePayload(nulls(most + 1), &error), IsEmpty());
  EXPECT_EQ(error.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(payload_internal::DecodeYaml(nulls(most + 1), &error), IsEmpty());
}

// Only the first document is read, so a character the format refuses after
// it costs no records, however far the parser reads ahead.
TEST(DecodePayloadTest, CharactersAfterTheFirstDocument) {
  RunTable({
      {"- {value: a}\n---\n- \xff\n", {"|a||0||"}},
      {"- {value: a}\n...\n\x01\n", {"|a||0||"}},
      {"- {value: a}\n---\n\xc2\x85", {"|a||0||"}},
      {"- {value: a}\n---\n" + std::string(20000, '#') + "\x7f", {"|a||0||"}},
      // A flow root ends at its bracket.
      {"[{\"value\":\"a\"}]\x01", {"|a||0||"}},
      {"[{\"value\":\"a\"}]\n\xff\xfe", {"|a||0||"}},
      {"[{\"value\":\"a\"}] \xef\xbf\xbf", {"|a||0||"}},
  });
}

// A record's extra field nested deeper than the reader goes costs only
// that field: the collection that goes too deep counts as null.
TEST(DecodePayloadTest, DeepExtraFieldsKeepTheirRecords) {
  auto deep = [](int depth, const std::string& inside) {
    return std::string(depth, '[') + inside + std::string(depth, ']');
  };
  RunTable({
      {R"([{"value":"1"},{"value":"2","x":)" + deep(150, "") + R"(},{"value":"3"}])",
       {"|1||0||", "|2||0||", "|3||0||"}},
      {R"([{"x":)" + deep(200000, "") + R"(,"value":"1"}])", {"|1||0||"}},
      // Brackets inside quotes, comments and plain texts do not count.
      {R"([{"x":)" + deep(120, R"({"k": "]]", "l": '}''{', m: [a b], n: "\"]", o: a]b})") +
           R"(,"value":"1"}])",
       {}},
      {R"([{"x":)" + deep(120, R"({"k": "]]", "l": '}''{', m: [a b], n: "\"]"})") +
           R"(,"value":"1"}])",
       {"|1||0||"}},
      {"- {value: '1', x: " + deep(130, "a # ]]]\n, b") + ", path: p}\n- {value: '2'}\n",
       {"|1||0|p|", "|2||0||"}},
      {"- {value: '1', x: " + deep(130, "&a [*b, !t {c: d}]") + "}\n", {"|1||0||"}},
      // Each outermost flow collection that nests too deep is read again.
      {"- {value: '1', x: " + deep(101, "") + "}\n- {value: '2', x: " + deep(101, "") + "}\n",
       {"|1||0||", "|2||0||"}},
      // What is too deep still may not hold escapes the format refuses, nor
      // leave a collection open.
      {R"([{"value":"1","x":)" + deep(120, R"("a\/b")") + "}]", {}},
      {R"([{"value":"1","x":)" + deep(120, R"("\ud83d\ude00")") + "}]", {}},
      {R"([{"value":"1","x":)" + deep(120, R"("\q")") + "}]", {}},
      {R"([{"value":"1","x":)" + std::string(120, '[') + "}]", {}},
  });
}

// A single-pair mapping inside a flow sequence ("[k: v]") has no brackets
// of its own; opening just at the depth bound it counts as null like any
// collection there, and the batch stands (it once was read again and again
// with nothing to blank out, and refused as nesting too deep).
TEST(DecodePayloadTest, DeepSinglePairMappingKeepsTheRecords) {
  for (const char* pair : {"[k: v]", "[? k : v]", "[\"k\":v]"}) {
    for (int depth : {96, 97, 98, 99, 130}) {
      const std::string deep = std::string(depth, '[') + pair + std::string(depth, ']');
      RunTable({
          {R"([{"value":"1","x":)" + deep + R"(},{"value":"2"}])", {"|1||0||", "|2||0||"}},
          {"- {value: '1', x: " + deep + "}\n- {value: '2'}\n", {"|1||0||", "|2||0||"}},
      });
    }
  }
}

// A flow collection nesting too deep in block context costs a read of the
// payload up to it; a payload with too many of them gives no records.
TEST(DecodePayloadTest, DeepFlowInBlockContextHasABound) {
  auto payload = [](int records) {
    std::string yaml;
    for (int i = 0; i < records; ++i) {
      yaml += "- {value: v, x: " + std::string(101, '[') + std::string(101, ']') + "}\n";
    }
    return yaml;
  };
  EXPECT_EQ(DecodePayload(payload(8)).size(), 8u);
  absl::Status error;
  EXPECT_THAT(DecodePayload(payload(9), &error), IsEmpty());
  EXPECT_FALSE(error.ok());
}

}  // namespace
}  // namespace gateway::buffer
