/*
 * Tests both YAML dialects through the public read and write functions and KeyLess; FormatFloat is
 * the one internal helper called directly. Most writer tests go in a circle: a value is written,
 * the output is often compared with exact text, and the result is read back and compared with the
 * value. The writers sort keys, so where the order may differ both sides pass through Sorted
 * first. Fixtures supply whole files, good and broken, and the tests share no state.
 */
#include "config/yaml.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "config/yaml_scalar.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Fixture(const std::string& name) {
  return gateway::testing::ReadFile(
      gateway::testing::SourcePath("config/testdata/yaml/" + name));
}

// The order is not the written one, so the golden test also exercises key sorting. "broker" must
// stay the first entry, because the completed-file test reaches it by index. The port is a text,
// so the file has to show it in quotes.
Map AllDefaults() {
  return Map{
      {"broker", Map{{"mqtt_protocol", "mqtts"},
                     {"mqtt_host", "localhost"},
                     {"mqtt_port", "8883"},
                     {"mqtt_user", "ostrelin"},
                     {"mqtt_password", ""}}},
      {"debugmode", false},
      {"datatopic", "tarvo/data"},
      {"alarmtopic", "tarvo/alarms"},
      {"gatewayuid", "NOT_INITIALIZED"},
      {"pullrate", "*/5 * * * * *"},
      {"includemongoid", false},
      {"includepath", true},
      {"includetimestamp", true},
      {"grpc_urls", List{"localhost:50100"}},
  };
}

// Entries sorted by key, so maps read from text compare with maps built in
// another order.
Value Sorted(Value v) {
  // Works on its own copy and sorts nested maps before the map that holds them. Lists keep their
  // order, since that is part of their value.
  if (v.is_list()) {
    for (Value& item : v.as_list()) item = Sorted(std::move(item));
  } else if (v.is_map()) {
    for (auto& [key, item] : v.as_map()) item = Sorted(std::move(item));
    std::sort(v.as_map().begin(), v.as_map().end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return v;
}

TEST(YamlGoldenTest, AllDefaultsFileByteForByte) {
  absl::StatusOr<std::string> written = WriteLoaderYaml(AllDefaults());
  ASSERT_TRUE(written.ok()) << written.status();
  // Comparing bytes fixes the layout, the quoting, the key order and the trailing line feed all at
  // once.
  EXPECT_EQ(*written, Fixture("all_defaults.yaml"));

  absl::StatusOr<Map> read = ReadLoaderYaml(*written);
  ASSERT_TRUE(read.ok()) << read.status();
  // The file holds its keys sorted and AllDefaults does not, so both sides are sorted before
  // comparing.
  EXPECT_EQ(Sorted(*read), Sorted(AllDefaults()));
}

TEST(YamlGoldenTest, CompletedFileKeepsUnknownKeysAndSortsOptionalOnes) {
  Map settings = AllDefaults();
  // Relies on "broker" being entry 0 of AllDefaults. The password contains ": ", which a plain
  // scalar cannot hold.
  settings[0].second.as_map() = Map{{"mqtt_protocol", "mqtt"},
                                    {"mqtt_host", "broker.example.net"},
                                    {"mqtt_port", "1883"},
                                    {"mqtt_user", "ostrelin"},
                                    {"mqtt_password", "s3cr#t: x"}};
  // Values are replaced in place, so these keys occur once; adding them again would make the write
  // fail on a repeated key.
  for (auto& [key, value] : settings) {
    if (key == "debugmode") value = true;
    if (key == "gatewayuid") value = "gw-0042";
    if (key == "pullrate") value = "@every 10s";
    if (key == "grpc_urls") value = List{"localhost:50100", "127.0.0.1:50101"};
  }
  // The appended keys test sorting and quoting together. "extra2" sorts before "extra10" because 2
  // < 10 as numbers, "2024-05-01" must be quoted to stay a text for other readers, and "on" inside
  // "custom" is quoted although the loader itself would not take it as a boolean.
  settings.emplace_back("qos", 1);
  settings.emplace_back("plant", "Werk Nord");
  settings.emplace_back("extra10", "2024-05-01");
  settings.emplace_back("extra2", "x");
  settings.emplace_back("data_topic_template", "tarvo/{plant}/{category}");
  settings.emplace_back("broker_url", "mqtts://user:pw@broker.example.net:8883");
  settings.emplace_back("custom", Map{{"mode", "on"}, {"limits", List{1, 2.5}}});

  absl::StatusOr<std::string> written = WriteLoaderYaml(settings);
  ASSERT_TRUE(written.ok()) << written.status();
  EXPECT_EQ(*written, Fixture("completed.yaml"));

  absl::StatusOr<Map> read = ReadLoaderYaml(*written);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(Sorted(*read), Sorted(settings));
}

// One plain scalar and the value expected from each reader. The two differ only for the extra
// boolean words of the migration dialect.
struct TypingCase {
  std::string text;
  Value loader;
  Value migration;
};

// A plain scalar's type under each reader; quoted scalars stay texts.
TEST(YamlReadTest, TypesPlainScalars) {
  const double inf = std::numeric_limits<double>::infinity();
  // Several rows mark the borders between types. "0x_ff" is 15 * 16 + 15 = 255, since an
  // underscore may follow the prefix, while "1__0", "_1" and "1_" break the underscore rule and
  // stay texts. "08" is no octal number but is a valid float. "1e400" does not fit a double and
  // stays a text, and "123456789012345678901__2" does so although its digits overflow before the
  // bad underscore is reached.
  const std::vector<TypingCase> cases = {
      {"~", Value(), Value()},
      {"null", Value(), Value()},
      {"NULL", Value(), Value()},
      {"nULL", "nULL", "nULL"},
      {"true", true, true},
      {"False", false, false},
      {"tRUE", "tRUE", "tRUE"},
      {"yes", "yes", true},
      {"Y", "Y", true},
      {"On", "On", true},
      {"off", "off", false},
      {"NO", "NO", false},
      {"n", "n", false},
      {"42", 42, 42},
      {"-17", -17, -17},
      {"+5", 5, 5},
      {"0x1F", 31, 31},
      {"-0x10", -16, -16},
      {"0o17", 15, 15},
      {"017", 15, 15},
      {"0b101", 5, 5},
      {"1_000", 1000, 1000},
      {"0x_ff", 255, 255},
      {"1__0", "1__0", "1__0"},
      {"_1", "_1", "_1"},
      {"1_", "1_", "1_"},
      {"9223372036854775807", int64_t{9223372036854775807}, int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(),
       std::numeric_limits<int64_t>::min()},
      // Beyond 64 bits an integer keeps its text, so no digit is lost.
      {"9223372036854775808", BigInt{"9223372036854775808"}, BigInt{"9223372036854775808"}},
      {"-9223372036854775809", BigInt{"-9223372036854775809"}, BigInt{"-9223372036854775809"}},
      {"0x8000000000000000", BigInt{"0x8000000000000000"}, BigInt{"0x8000000000000000"}},
      {"1_2345_6789_0123_4567_8901", BigInt{"1_2345_6789_0123_4567_8901"}, BigInt{"1_2345_6789_0123_4567_8901"}},
      {"123456789012345678901__2", "123456789012345678901__2", "123456789012345678901__2"},
      {"123456789012345678901.5", 123456789012345678901.5, 123456789012345678901.5},
      {"08", 8.0, 8.0},
      {"1.5", 1.5, 1.5},
      {".5", 0.5, 0.5},
      {"5.", 5.0, 5.0},
      {"1e3", 1000.0, 1000.0},
      {"-2.5E-2", -0.025, -0.025},
      {"1e400", "1e400", "1e400"},
      {".inf", inf, inf},
      {"-.Inf", -inf, -inf},
      {"1.5.5", "1.5.5", "1.5.5"},
      {"2024-01-15", "2024-01-15", "2024-01-15"},
      {"12:30:00", "12:30:00", "12:30:00"},
      {"0x", "0x", "0x"},
      {"localhost:50100", "localhost:50100", "localhost:50100"},
  };
  for (const TypingCase& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<Map> loader = ReadLoaderYaml("k: " + c.text + "\n");
    absl::StatusOr<Map> migration = ReadMigrationYaml("k: " + c.text + "\n");
    ASSERT_TRUE(loader.ok()) << loader.status();
    ASSERT_TRUE(migration.ok()) << migration.status();
    // Value equality is also a check of the type here: the reader must give the integer 5 for
    // "+5", not the text.
    EXPECT_EQ(loader->at(0).second, c.loader);
    EXPECT_EQ(migration->at(0).second, c.migration);
    // Quoted, every one of them is the text itself.
    absl::StatusOr<Map> quoted = ReadMigrationYaml("k: '" + c.text + "'\n");
    // Putting the text between single quotes without escaping works because no case contains a
    // single quote.
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(quoted->at(0).second, Value(c.text));
  }
  // Kept out of the table because NaN is unequal to itself and EXPECT_EQ would fail on a correct
  // result.
  absl::StatusOr<Map> nan = ReadLoaderYaml("k: .NaN\n");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan->at(0).second.as_float()));
}

TEST(YamlReadTest, StructureAndKeys) {
  absl::StatusOr<Map> read = ReadLoaderYaml(
      "# comment\n"
      "DebugMode: true\n"
      "1: one\n"
      "empty:\n"
      "list: [a, 'b', ~]\n"
      "nested: {x: {y: 2}}\n"
      "text: !!str 123\n"
      "block: |\n"
      "  one\n"
      "  two\n"
      "anchored: &a {k: v}\n"
      "copy: *a\n");
  ASSERT_TRUE(read.ok()) << read.status();
  // Listed in document order and compared without Sorted, so the test also holds the reader to
  // keeping the order of the keys. The key 1 arrives as the text "1", `!!str` keeps 123 a text,
  // and a key without a value gives null.
  Map expected = {
      {"DebugMode", true},
      {"1", "one"},
      {"empty", Value()},
      {"list", List{"a", "b", Value()}},
      {"nested", Map{{"x", Map{{"y", 2}}}}},
      {"text", "123"},
      {"block", "one\ntwo\n"},
      {"anchored", Map{{"k", "v"}}},
      {"copy", Map{{"k", "v"}}},
  };
  EXPECT_EQ(*read, expected);
}

TEST(YamlReadTest, MergeKeysMergeMappings) {
  // Under "one" the mapping's own port 2 wins over the merged 1. Under "two" the earlier mapping
  // of the list wins, so port is 3 while host still comes from the anchor. Under "three" the
  // quotes make `<<` an ordinary key.
  const std::string text =
      "base: &b {host: a, port: 1}\n"
      "one:\n"
      "  <<: *b\n"
      "  port: 2\n"
      "two:\n"
      "  <<: [{port: 3}, *b, {user: u}]\n"
      "three:\n"
      "  '<<': kept\n";
  for (auto read : {ReadLoaderYaml, ReadMigrationYaml}) {
    absl::StatusOr<Map> got = read(text);
    ASSERT_TRUE(got.ok()) << got.status();
    Map expected = {{"base", Map{{"host", "a"}, {"port", 1}}},
                    {"one", Map{{"port", 2}, {"host", "a"}}},
                    {"two", Map{{"port", 3}, {"host", "a"}, {"user", "u"}}},
                    {"three", Map{{"<<", "kept"}}}};
    // Sorted because where merged keys end up among the others is not what is tested here.
    EXPECT_EQ(Sorted(*got), Sorted(expected));
  }
  absl::StatusOr<Map> bad = ReadLoaderYaml("a:\n  <<: text\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "yaml: line 2: map merge requires map or sequence of maps as the value");
}

TEST(YamlReadTest, EmptyDocumentsAreEmptyMappings) {
  // Covers a file with nothing in it, one with only a comment, an explicit null and a bare
  // document marker: each gives an empty mapping and not an error.
  for (const char* text : {"", "\n\n", "# only a comment\n", "~\n", "---\n", "{}\n"}) {
    SCOPED_TRACE(text);
    absl::StatusOr<Map> loader = ReadLoaderYaml(text);
    ASSERT_TRUE(loader.ok()) << loader.status();
    EXPECT_TRUE(loader->empty());
    absl::StatusOr<Map> migration = ReadMigrationYaml(text);
    ASSERT_TRUE(migration.ok()) << migration.status();
    EXPECT_TRUE(migration->empty());
  }
}

TEST(YamlReadTest, LoaderRejectsRepeatedKeysWithTheirLines) {
  absl::StatusOr<Map> read = ReadLoaderYaml(Fixture("broken_duplicate.yaml"));
  ASSERT_FALSE(read.ok());
  // Both repeats are reported in one error, one at the nested level and one at the top, each with
  // the line of the repeat and of the first definition.
  EXPECT_EQ(read.status().message(),
            "yaml: unmarshal errors:\n"
            "  line 4: mapping key \"mqtt_host\" already defined at line 3\n"
            "  line 5: mapping key \"debugmode\" already defined at line 1");

  // Same text, other quoting: still the same key.
  read = ReadLoaderYaml("a: 1\n'a': 2\n");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status().message(),
            "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1");

  // Keys differing in case are different keys to the reader.
  EXPECT_TRUE(ReadLoaderYaml("debugmode: true\nDEBUGMODE: false\n").ok());
}

TEST(YamlReadTest, MigrationTakesTheLastOfRepeatedKeys) {
  absl::StatusOr<Map> read = ReadMigrationYaml(Fixture("broken_duplicate.yaml"));
  ASSERT_TRUE(read.ok()) << read.status();
  // The same fixture that the loader rejects; here the later value replaces the earlier one both
  // at the top level and inside "broker".
  EXPECT_EQ(Sorted(*read), Sorted(Map{{"debugmode", true}, {"broker", Map{{"mqtt_host", "b"}}}}));
}

TEST(YamlReadTest, BrokenFilesAreErrors) {
  struct Case {
    std::string file;
    std::string message_prefix;
  };
  // Prefixes stop where the wording or the line is left open: "yaml: line " accepts any line
  // number. The list at the top level is well-formed YAML and fails only because the settings must
  // be a mapping.
  const std::vector<Case> cases = {
      {"broken_indent.yaml", "yaml: line 3: "},
      {"broken_quote.yaml", "yaml: line "},
      {"broken_sequence.yaml",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map"},
      {"broken_recursive_alias.yaml", "yaml: line 1: anchor value contains itself"},
      {"broken_unknown_alias.yaml", "yaml: line 1: "},
      {"broken_alias_bomb.yaml", "yaml: line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = Fixture(c.file);
    absl::StatusOr<Map> loader = ReadLoaderYaml(text);
    ASSERT_FALSE(loader.ok());
    EXPECT_THAT(std::string(loader.status().message()), StartsWith(c.message_prefix));
    // From the migration reader only a failure is required; its message is not compared in this
    // loop.
    EXPECT_FALSE(ReadMigrationYaml(text).ok());
  }
  // The table checks no more than the start of this message, so the reason is checked separately.
  // This makes sure the file fails for its aliases and not for some other mistake in it.
  EXPECT_THAT(std::string(ReadLoaderYaml(Fixture("broken_alias_bomb.yaml")).status().message()),
              HasSubstr("excessive aliasing"));
  EXPECT_THAT(std::string(ReadLoaderYaml("just text\n").status().message()),
              HasSubstr("cannot unmarshal !!str into map"));
  EXPECT_THAT(std::string(ReadLoaderYaml("a: \xff\n").status().message()),
              HasSubstr("invalid UTF-8"));
  // Controls other than tab, line feed and carriage return are named with
  // their line, not dropped or let through.
  const struct {
    std::string text;
    int line;  // 0: accepted
  } controls[] = {
      {std::string("a: x\nb: a\0bcdef\n", 16), 2},
      {"a: \x01\n", 1},
      {"a: b\n\n# \x1b[31m\n", 3},
      {"a: \"x\x7f\"\n", 1},
      {"a: x\u0080\n", 1},
      {"a: \uFFFE\n", 1},
      {"a: \tx\r\n", 0},
      {"a: x\u0085y\n", 0},
      {"a: \uFFFD\u00A0\n", 0},
  };
  // The first text is built with an explicit length of 16, because a plain C string would end at
  // its NUL byte. The rows also show that the rule holds inside comments and quoted scalars, and
  // that the line reported is that of the character. U+0085 is accepted although its neighbour
  // U+0080 is not.
  for (const auto& c : controls) {
    SCOPED_TRACE(c.text);
    for (auto read : {ReadLoaderYaml, ReadMigrationYaml}) {
      absl::StatusOr<Map> got = read(c.text);
      if (c.line == 0) {
        EXPECT_TRUE(got.ok()) << got.status();
      } else {
        // If the text was accepted by mistake, status() is OK with an empty message, so this fails
        // cleanly without touching a missing value.
        EXPECT_EQ(got.status().message(),
                  "yaml: line " + std::to_string(c.line) + ": control characters are not allowed");
      }
    }
  }
  const std::string deep = "a: " + std::string(1000, '[') + std::string(1000, ']');
  EXPECT_THAT(std::string(ReadMigrationYaml(deep).status().message()),
              StartsWith("yaml: line 1: exceeded max depth"));
}

// `loader_line` leaves out the final line feed, which the test adds before comparing.
struct QuotingCase {
  std::string text;
  std::string loader_line;  // how the loader writes `k: <text>`
};

// The style each text gets, and that every text reads back unchanged
// through both writers and both readers.
TEST(YamlWriteTest, QuotesTextsSoTheyReadBackAsTexts) {
  // Roughly, texts that would change type get double quotes and texts that break plain syntax get
  // single quotes. "y" and "on" are quoted by the loader's writer too, because the migration
  // reader would take them as booleans. Characters that only an escape can carry, such as a tab or
  // NUL, need double quotes again. The last row is not UTF-8: the bytes FF FE are 16 one-and-zero
  // digits that base64 groups as 63, 63 and 56, giving "//4=".
  const std::vector<QuotingCase> cases = {
      {"plain text", "k: plain text"},
      {"localhost:50100", "k: localhost:50100"},
      {"tarvo/{plant}/{category}", "k: tarvo/{plant}/{category}"},
      {"a#b", "k: a#b"},
      {"-x", "k: -x"},
      {"", "k: \"\""},
      {"~", "k: \"~\""},
      {"null", "k: \"null\""},
      {"Null", "k: \"Null\""},
      {"true", "k: \"true\""},
      {"FALSE", "k: \"FALSE\""},
      {"y", "k: \"y\""},
      {"Yes", "k: \"Yes\""},
      {"on", "k: \"on\""},
      {"OFF", "k: \"OFF\""},
      {"n", "k: \"n\""},
      {"8883", "k: \"8883\""},
      {"-1", "k: \"-1\""},
      {"0x1F", "k: \"0x1F\""},
      {"1_000", "k: \"1_000\""},
      {"1.5", "k: \"1.5\""},
      {"1e3", "k: \"1e3\""},
      {".inf", "k: \".inf\""},
      {".NaN", "k: \".NaN\""},
      {"2024-01-15", "k: \"2024-01-15\""},
      {"2024-1-5 10:00:00", "k: \"2024-1-5 10:00:00\""},
      {"2024-01-15T10:00:00Z", "k: \"2024-01-15T10:00:00Z\""},
      {"2001-12-14t21:59:43.10-05:00", "k: \"2001-12-14t21:59:43.10-05:00\""},
      {"2001-12-14 21:59:43.10 -5", "k: \"2001-12-14 21:59:43.10 -5\""},
      {"2001-12-14 21:59:43Z", "k: \"2001-12-14 21:59:43Z\""},
      // A date with anything else after it is no timestamp.
      {"2001-12-14 xyz", "k: 2001-12-14 xyz"},
      {"2001-12-14T", "k: 2001-12-14T"},
      {"2001-12-14T21:59", "k: 2001-12-14T21:59"},
      {"2001-12-14 21:59:43 CET", "k: 2001-12-14 21:59:43 CET"},
      {"2001-12-14.log", "k: 2001-12-14.log"},
      {"12345678901234567890", "k: \"12345678901234567890\""},
      {"1:30", "k: \"1:30\""},
      {"-190:20:30.15", "k: \"-190:20:30.15\""},
      {"*/5 * * * * *", "k: '*/5 * * * * *'"},
      {"&anchor", "k: '&anchor'"},
      {"!tag", "k: '!tag'"},
      {"%x", "k: '%x'"},
      {"@every 5s", "k: '@every 5s'"},
      {"'quoted'", "k: '''quoted'''"},
      {"\"dq\"", "k: '\"dq\"'"},
      {"`cmd`", "k: '`cmd`'"},
      {"[list]", "k: '[list]'"},
      {"{map}", "k: '{map}'"},
      {",comma", "k: ',comma'"},
      {"#comment", "k: '#comment'"},
      {"|pipe", "k: '|pipe'"},
      {">fold", "k: '>fold'"},
      {"- item", "k: '- item'"},
      {"-", "k: '-'"},
      {"?", "k: '?'"},
      {":x", "k: ':x'"},
      {"a: b", "k: 'a: b'"},
      {"a #b", "k: 'a #b'"},
      {"ends:", "k: 'ends:'"},
      {" lead", "k: ' lead'"},
      {"trail ", "k: 'trail '"},
      {"---", "k: '---'"},
      {"...", "k: '...'"},
      {"<<", "k: '<<'"},
      {"tab\there", "k: \"tab\\there\""},
      {"bell\a", "k: \"bell\\a\""},
      {"cr\r", "k: \"cr\\r\""},
      {std::string("nul\0x", 5), "k: \"nul\\0x\""},
      {"del\x7f", "k: \"del\\x7F\""},
      {"ls\u2028", "k: \"ls\\u2028\""},
      {"bom\ufeff", "k: \"bom\\uFEFF\""},
      {"Grüße ✓", "k: Grüße ✓"},
      {"\xff\xfe", "k: !!binary //4="},
  };
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.text);
    Map settings = {{"k", c.text}};
    absl::StatusOr<std::string> loader = WriteLoaderYaml(settings);
    ASSERT_TRUE(loader.ok()) << loader.status();
    EXPECT_EQ(*loader, c.loader_line + "\n");
    absl::StatusOr<std::string> migration = WriteMigrationYaml(settings);
    ASSERT_TRUE(migration.ok()) << migration.status();
    EXPECT_EQ(*migration, c.loader_line + "\n");  // short texts: same in both
    // Each output is read by both readers, so a file from either writer has to mean the same in
    // both dialects.
    for (const std::string& written : {*loader, *migration}) {
      for (auto read : {ReadLoaderYaml, ReadMigrationYaml}) {
        absl::StatusOr<Map> back = read(written);
        ASSERT_TRUE(back.ok()) << back.status() << "\n" << written;
        // With a single key there is no order to even out, so Sorted is not needed.
        EXPECT_EQ(*back, settings) << written;
      }
    }
    // Keys follow the same rules, except that keys never get a block.
    Map as_key = {{c.text, 1}};
    // As keys, some texts carry an extra risk: a plain `<<` would merge instead of naming an
    // entry, and an empty key would read as null. Both have to come back as the same text.
    for (auto read : {ReadLoaderYaml, ReadMigrationYaml}) {
      absl::StatusOr<Map> back = read(*WriteLoaderYaml(as_key));
      ASSERT_TRUE(back.ok()) << back.status();
      EXPECT_EQ(*back, as_key);
    }
  }
}

TEST(YamlWriteTest, ScalarsOfOtherTypes) {
  // The values sit at the edges of number formatting: 1.0 needs its ".0" to stay a float, 1e21
  // prints with an exponent, and -0.0001 prints as -1e-04 because that is 6 characters against 7.
  // The large integers are written with their own text, so the hexadecimal one keeps its prefix
  // and underscores.
  Map settings = {{"a", true},       {"b", false},   {"c", -42},
                  {"d", 1.0},        {"e", 1.5},     {"f", 1e21},
                  {"g", -0.0001},    {"h", std::numeric_limits<double>::infinity()},
                  {"i", -std::numeric_limits<double>::infinity()},
                  {"j", Value()},    {"k", List{}},  {"l", Map{}},
                  {"m", BigInt{"12345678901234567890"}},  {"o", BigInt{"-0x1_0000_0000_0000_0000"}}};
  absl::StatusOr<std::string> written = WriteLoaderYaml(settings);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written,
            "a: true\nb: false\nc: -42\nd: 1.0\ne: 1.5\nf: 1e+21\ng: -1e-04\nh: .inf\n"
            "i: -.inf\nj: null\nk: []\nl: {}\nm: 12345678901234567890\no: -0x1_0000_0000_0000_0000\n");
  absl::StatusOr<Map> back = ReadLoaderYaml(*written);
  ASSERT_TRUE(back.ok());
  // Compared without Sorted: the single-letter keys are given in the order in which the writer
  // puts them.
  EXPECT_EQ(*back, settings);
  // NaN is checked through FormatFloat because it could never pass the equality test above.
  EXPECT_EQ(yaml_internal::FormatFloat(std::nan("")), ".nan");
}

// Texts with line feeds are literal blocks; chomping and indentation
// indicators as the text needs, at any depth, in both layouts.
TEST(YamlWriteTest, MultiLineTextsAsLiteralBlocks) {
  absl::StatusOr<std::string> written = WriteLoaderYaml(
      {{"a", "one\ntwo"}, {"b", "one\n"}, {"c", "one\n\n"}, {"d", "  indented\nx"}, {"e", "\n"}, {"f", "\n\n"}});
  ASSERT_TRUE(written.ok());
  // The sign after the bar says what happens to line feeds at the end: "-" for none, no sign for
  // exactly one, "+" for more. "d" starts with blanks, so the 4 states the indentation, and its
  // first line has 4 + 2 = 6 spaces. "e" and "f" hold nothing but line feeds and need both marks.
  EXPECT_EQ(*written,
            "a: |-\n    one\n    two\n"
            "b: |\n    one\n"
            "c: |+\n    one\n\n"
            "d: |4-\n      indented\n    x\n"
            "e: |4+\n\n"
            "f: |4+\n\n\n");

  // The hard cases are line feeds at either end, lines of blanks only, blanks before a line feed,
  // and lines that look like comments or list items. The last text holds a tab, so it is written
  // in double quotes and not as a block.
  const std::vector<std::string> texts = {
      "a\nb", "a\nb\n", "a\n\n\n", "\nlead", "\n\nlead\n", " a\n b\n", "a\n \n", "a  \nb ",
      "\n", "\n\n", "x\n#not a comment\n- not an item\n", "tab\tin\nblock",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The same text is placed at the top, two mappings deep, in a list and in collections inside a
    // list item, because the indentation of a block, and any indicator that states it, depends on
    // where it stands.
    Map settings = {{"top", text},
                    {"m", Map{{"deep", Map{{"v", text}}}}},
                    {"l", List{text, Map{{"x", text}, {"y", List{text}}}}}};
    // 12 texts through 2 writers and 2 readers make 48 round trips.
    for (auto write : {WriteLoaderYaml, WriteMigrationYaml}) {
      absl::StatusOr<std::string> out = write(settings);
      ASSERT_TRUE(out.ok());
      for (auto read : {ReadLoaderYaml, ReadMigrationYaml}) {
        absl::StatusOr<Map> back = read(*out);
        ASSERT_TRUE(back.ok()) << back.status() << "\n" << *out;
        EXPECT_EQ(Sorted(*back), Sorted(settings)) << *out;
      }
    }
  }
}

TEST(YamlWriteTest, NestedCollectionsInBothLayouts) {
  Map settings = {{"list", List{Map{{"b", 2}, {"a", List{1, 2}}}, List{"x", "y"}, Map{}, List{}}},
                  {"map", Map{{"inner", Map{{"k", "v"}}}, {"items", List{"i"}}}}};
  absl::StatusOr<std::string> loader = WriteLoaderYaml(settings);
  ASSERT_TRUE(loader.ok());
  // The first key of a mapping in a list shares the line with the dash. Its siblings line up
  // behind the dash, at 4 + 2 = 6 spaces, and the items under "a" go 4 further, to 10. "a" comes
  // before "b" although it was given second, and "y" is quoted as a list item just as it is as a
  // value.
  EXPECT_EQ(*loader,
            "list:\n"
            "    - a:\n"
            "          - 1\n"
            "          - 2\n"
            "      b: 2\n"
            "    - - x\n"
            "      - \"y\"\n"
            "    - {}\n"
            "    - []\n"
            "map:\n"
            "    inner:\n"
            "        k: v\n"
            "    items:\n"
            "        - i\n");
  absl::StatusOr<std::string> migration = WriteMigrationYaml(settings);
  ASSERT_TRUE(migration.ok());
  // Items stand at the column of their key, so the dashes under "list" are at column 0 and those
  // under "a" at 2. The dash keeps such items apart from the next key, "b", at the same column.
  EXPECT_EQ(*migration,
            "list:\n"
            "- a:\n"
            "  - 1\n"
            "  - 2\n"
            "  b: 2\n"
            "- - x\n"
            "  - \"y\"\n"
            "- {}\n"
            "- []\n"
            "map:\n"
            "  inner:\n"
            "    k: v\n"
            "  items:\n"
            "  - i\n");
  // Only the indentation differs between the two outputs, so the loader's reader must get the same
  // value from both.
  for (const std::string& out : {*loader, *migration}) {
    absl::StatusOr<Map> back = ReadLoaderYaml(out);
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(Sorted(*back), Sorted(settings));
  }
  // An empty mapping at the top is written out as `{}`, which reads back as an empty mapping.
  EXPECT_EQ(*WriteLoaderYaml({}), "{}\n");
}

TEST(YamlWriteTest, MigrationLayoutAndBooleanWords) {
  absl::StatusOr<Map> read = ReadMigrationYaml(
      "url_grpc: host:1\n"
      "debugmode: yes\n"
      "IncludePath: Off\n"
      "datatopic: 'no'\n"
      "broker:\n"
      "        MQTT_HOST: b\n"
      "grpc_urls:\n"
      "  - a:1\n");
  ASSERT_TRUE(read.ok()) << read.status();
  absl::StatusOr<std::string> written = WriteMigrationYaml(*read);
  ASSERT_TRUE(written.ok());
  // `yes` and `Off` were read as booleans and come out as true and false. The quoted 'no' was a
  // text and returns in double quotes, because the style follows from the text and not from the
  // input's quoting. "IncludePath" comes first since upper-case letters have lower code points
  // than lower-case ones.
  EXPECT_EQ(*written,
            "IncludePath: false\n"
            "broker:\n"
            "  MQTT_HOST: b\n"
            "datatopic: \"no\"\n"
            "debugmode: true\n"
            "grpc_urls:\n"
            "- a:1\n"
            "url_grpc: host:1\n");
}

TEST(YamlWriteTest, MigrationFoldsLongTextsNearColumn80) {
  std::string words;
  // Gives 10 * 6 + 30 * 7 + 3 = 273 characters, enough for several folds.
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
  words += "end";
  const std::vector<std::string> texts = {
      words,                            // plain
      "*" + words,                      // single-quoted
      "tab\t" + words,                  // double-quoted
      words + " - x: y #z",             // needs quoting late in the text
      std::string(100, 'x') + " " + std::string(100, 'y'),  // lines longer than 80
      "a" + std::string(90, ' ') + "b   c " + words,        // runs of blanks stay
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Map settings = {{"key", text}, {"list", List{text}}, {"nested", Map{{"deeper", text}}}};
    absl::StatusOr<std::string> written = WriteMigrationYaml(settings);
    ASSERT_TRUE(written.ok());
    std::vector<std::string> lines = absl::StrSplit(*written, '\n');
    // Unfolded, the output is 5 lines plus the empty piece that the split gives after the last
    // line feed, 6 in all. More than 7 therefore means at least two folds.
    EXPECT_GT(lines.size(), 7u) << *written;  // something was folded
    for (auto read : {ReadLoaderYaml, ReadMigrationYaml}) {
      absl::StatusOr<Map> back = read(*written);
      ASSERT_TRUE(back.ok()) << back.status() << "\n" << *written;
      // A reader turns a single line break inside a folded scalar back into one blank, so the
      // folded text must equal the original, runs of blanks included.
      EXPECT_EQ(Sorted(*back), Sorted(settings)) << *written;
    }
    // The loader never folds.
    std::string loader = *WriteLoaderYaml(settings);
    // One line feed for each of the 5 lines: key, list, its item, nested and deeper.
    EXPECT_EQ(std::count(loader.begin(), loader.end(), '\n'), 5) << loader;
  }
  // A fold replaces the first single blank past column 80.
  absl::StatusOr<std::string> written = WriteMigrationYaml({{"k", words}});
  ASSERT_TRUE(written.ok());
  std::vector<std::string> lines = absl::StrSplit(*written, '\n');
  // Up to "word11" the line has 76 characters, so the blank after it stays. "word12" brings it to
  // 83, and the next blank is the first one past column 80.
  EXPECT_EQ(lines[0],
            "k: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12");
  // The continuation is indented by 2 so that it is read as part of the value and not as a new
  // key.
  EXPECT_THAT(lines[1], StartsWith("  word13 "));
}

// Readers take at most 1024 characters as an implicit key; longer keys are
// written as explicit keys.
TEST(YamlWriteTest, VeryLongKeysReadBack) {
  const std::string plain(1500, 'k');
  // Only 601 characters long, but each control character is written as the four characters \x1A,
  // about 2400 in all. It is the written length that passes the limit, not the length of the key.
  const std::string quoted = std::string(600, '\x1a') + "\"";
  // Long keys occur with a scalar, with a mapping as value and inside a list item, since the
  // explicit form has to fit each of these places.
  Map settings = {{plain, "v"},
                  {quoted, Map{{"inner", List{1}}}},
                  {"list", List{Map{{plain, 1}, {"a", 2}}}}};
  for (auto write : {WriteLoaderYaml, WriteMigrationYaml}) {
    absl::StatusOr<std::string> written = write(settings);
    ASSERT_TRUE(written.ok());
    // Confirms that the explicit form is used: the key stands alone on its line after the question
    // mark.
    EXPECT_THAT(*written, HasSubstr("? " + plain + "\n"));
    for (auto read : {ReadLoaderYaml, ReadMigrationYaml}) {
      absl::StatusOr<Map> back = read(*written);
      ASSERT_TRUE(back.ok()) << back.status() << "\n" << *written;
      EXPECT_EQ(Sorted(*back), Sorted(settings));
    }
  }
}

TEST(YamlWriteTest, RepeatedKeyIsAnError) {
  // The second call repeats a key in a nested mapping and with an equal value, so neither depth
  // nor equality excuses a repeat.
  EXPECT_FALSE(WriteLoaderYaml({{"a", 1}, {"a", 2}}).ok());
  EXPECT_FALSE(WriteMigrationYaml({{"m", Map{{"b", 1}, {"b", 1}}}}).ok());
}

TEST(YamlKeyOrderTest, SortsLikeTheWrittenFile) {
  // Each key sorts before the next one.
  const std::vector<std::string> ordered = {
      "",      "_a",     "a",       "a1",  "a1b",      "a2",     "a02", "a10", "a10_",
      "a_",    "aa",     "ab",      "b",   "broker",   "broker_url",   "data_topic_template",
      "datatopic", "x9z", "x9_",    "x10", "z",
  };
  // Every pair is tried in both directions, and each key against itself, so a missing or
  // contradictory rule shows up even between distant keys. Examples are "a1b" before "a2" because
  // 1 < 2, "a2" before "a02" by the number of digits, and "x9z" before "x9_" because letters come
  // first after digits.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(KeyLess(ordered[i], ordered[j]), i < j) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Long digit runs compare by value without overflowing.
  EXPECT_TRUE(KeyLess("k99999999999999999999", "k100000000000000000000"));
  EXPECT_TRUE(KeyLess("k1", "k01"));
}

TEST(YamlKeyOrderTest, IsAStrictWeakOrderOnRandomKeys) {
  // The seed is fixed and the generator's sequence is set by the standard, so every run tests the
  // same keys and a failure can be repeated.
  std::mt19937 rng(7);
  // Holds what the order treats specially: digits including 0 for leading zeros, letters in both
  // cases, and other characters.
  const std::string alphabet = "a_0190Z-.";
  std::vector<std::string> keys;
  for (int i = 0; i < 150; ++i) {
    std::string key;
    // Counts down from 0..4 to 0 inclusive, so keys have 1 to 5 characters. Short keys from a
    // small alphabet share many prefixes and digit runs.
    for (int n = rng() % 5; n >= 0; --n) key += alphabet[rng() % alphabet.size()];
    keys.push_back(key);
  }
  for (const auto& a : keys) {
    EXPECT_FALSE(KeyLess(a, a)) << a;
    for (const auto& b : keys) {
      EXPECT_FALSE(KeyLess(a, b) && KeyLess(b, a)) << a << " " << b;
      // Stricter than a weak ordering requires: only identical keys may tie, so the written order
      // depends on the keys alone. The `a == b` part is needed because the random list may hold
      // duplicates.
      EXPECT_TRUE(a == b || KeyLess(a, b) || KeyLess(b, a)) << a << " " << b;
      for (const auto& c : keys) {
        // Transitivity over all 150^3 = 3,375,000 triples. std::sort has undefined behaviour with
        // a comparison that breaks it.
        EXPECT_FALSE(KeyLess(a, b) && KeyLess(b, c) && !KeyLess(a, c)) << a << " " << b << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace gateway::config
