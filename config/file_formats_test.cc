// The configuration file under the extensions of the other formats: read in
// the format its extension names, completed and written back in it, and
// read back to the same settings as the YAML file would give.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "config/config.h"
#include "config/dotenv_format.h"
#include "config/hcl_format.h"
#include "config/ini_format.h"
#include "config/loader.h"
#include "config/properties_format.h"
#include "config/toml_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::config {
namespace {

using ::gateway::testing::ReadFile;
using ::gateway::testing::TempDir;
using ::gateway::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The formats that ValuesComeBackAsTheyWere runs through. A new format needs an entry here, and
// its own column in the examples further down.
const char* const kExtensions[] = {"toml", "properties", "hcl", "dotenv", "ini"};

// Every field of the record, one per line, for comparisons.
std::string RecordText(const MQTTConfig& c) {
  // A field left out here would never be compared, so a new field of the record has to be added.
  // Addresses are joined with '|' rather than a comma, so one address "a,b" stays distinct from
  // the two addresses "a" and "b".
  return absl::StrCat("broker_url=", c.BrokerURL, "\nprotocol=", c.Broker.MQTT_PROTOCOL, "\nhost=", c.Broker.MQTT_HOST,
                      "\nport=", c.Broker.MQTT_PORT, "\nuser=", c.Broker.MQTT_USER, "\npassword=", c.Broker.MQTT_PASSWORD,
                      "\nca=", c.Broker.MQTT_CA_FILE, "\ncert=", c.Broker.MQTT_CERT_FILE, "\nkey=", c.Broker.MQTT_KEY_FILE,
                      "\nqos=", c.QoS, "\ngrpc_urls=[", absl::StrJoin(c.GrpcUrls, "|"), "]\ndebug=", c.DebugMode,
                      "\ndatatopic=", c.DataTopic, "\ntemplate=", c.DataTopicTemplate, "\nalarmtopic=", c.AlarmTopic,
                      "\npullrate=", c.PullRate, "\ngatewayuid=", c.GatewayUID, "\nmongo=", c.IncludeMongoId,
                      "\npath=", c.IncludePath, "\ntimestamp=", c.IncludeTimestamp, "\nplant=", c.Plant,
                      "\nstatus=", c.StatusTopic, "\n");
}

// A temporary directory and the one Loader that currently reads from it. Successive loaders share
// the directory, so a second one sees only what the first left on disk, much like a restart.
class Dir {
 public:
  // Destroys the previous loader, so a reference from an earlier call dangles afterwards: the
  // tests stop using `first` once they have asked for `later`.
  Loader& NewLoader() {
    // The function handed to the loader answers nullopt for any name, so it never contributes a
    // value.
    loader_ = std::make_unique<Loader>([](const std::string&) { return std::nullopt; });
    loader_->SetName("mqttConfig");
    // Stays "yaml" even for the tests that write other files; those tests expect the file's
    // extension to decide the format.
    loader_->SetType("yaml");
    loader_->AddSearchDir(dir_.path());
    return *loader_;
  }
  // `ext` comes without its dot: "toml" names mqttConfig.toml.
  std::string File(const std::string& ext) const { return dir_.File("mqttConfig." + ext); }

 private:
  TempDir dir_;
  // Declared after `dir_`, so the loader is destroyed before the directory it reads from.
  std::unique_ptr<Loader> loader_;
};

// What the start-up does to a file that lacks keys: each missing default
// is set and the file written, then read again. Gives the number of keys
// added.
int Complete(Loader& loader) {
  int added = 0;
  // Writes once per missing key, so the file is rewritten many times in its own format, and an
  // error in any single step is reported with its key.
  for (const auto& [key, value] : configDefaults) {
    if (loader.IsSet(key)) continue;
    loader.Set(key, value);
    EXPECT_TRUE(loader.Write().ok()) << key;
    ++added;
  }
  // Reloads from disk, so what the caller decodes next has been through the file and not just
  // through memory.
  EXPECT_TRUE(loader.Read().ok());
  return added;
}

// One set of settings with keys missing, in YAML and in each format.
struct Example {
  // `yaml` is the reference; `files` holds the same settings in the other formats, and their
  // completed records are compared with it.
  const char* name;
  std::string yaml;
  std::vector<std::pair<const char*, std::string>> files;  // extension, text
};

TEST(FileFormatsTest, CompletedFilesReadBackAsTheCompletedYaml) {
  // The first example starts from nothing, so the defaults alone make up the record. The second
  // spells the same settings in each format's own way, with its comment styles, nested sections or
  // dotted paths, and mixed letter case: "Broker.mqtt_host" and "broker.mqtt_port" have to end up
  // in the same section.
  const Example examples[] = {
      {"empty file", "", {{"toml", ""}, {"properties", ""}, {"hcl", ""}, {"dotenv", ""}, {"ini", ""}}},
      {"some keys, nested ones, unknown ones and typed values",
       "# settings\n"
       "Broker:\n  mqtt_host: broker.example\n  mqtt_port: 8883\n  extra: {deep: 1}\n"
       "DebugMode: true\nqos: 2\ngrpc_urls: [\"a:1\", \"b:2\"]\nfoo: bar\nplant: \"Werk 1: Halle #2\"\n",
       {{"toml",
         "# settings\n"
         "DebugMode = true\nqos = 2\ngrpc_urls = [\"a:1\", \"b:2\"]\nfoo = \"bar\"\nplant = \"Werk 1: Halle #2\"\n"
         "[Broker]\nmqtt_host = \"broker.example\"\nmqtt_port = 8883\n[Broker.extra]\ndeep = 1\n"},
        {"properties",
         "# settings\n! also a comment\n"
         "Broker.mqtt_host = broker.example\nbroker.mqtt_port: 8883\nbroker.extra.deep 1\n"
         "DebugMode=true\nqos=2\ngrpc_urls=a:1,\\\n    b:2\nfoo=bar\nplant=Werk 1\\: Halle #2\n"},
        {"hcl",
         "# settings\n// also a comment\n/* and\n this */\n"
         "Broker {\n  mqtt_host = \"broker.example\"\n  mqtt_port = 8883\n  extra { deep = 1 }\n}\n"
         "DebugMode = true\nqos = 2\ngrpc_urls = [\"a:1\", \"b:2\",]\nfoo = \"bar\"\nplant = \"Werk 1: Halle #2\"\n"},
        {"dotenv",
         "# settings\n"
         "export BROKER.MQTT_HOST=broker.example\nbroker.mqtt_port=8883   # the TLS port\nbroker.extra.deep=1\n"
         "DEBUGMODE=true\nqos='2'\ngrpc_urls=\"a:1,b:2\"\nfoo=bar\nplant=\"Werk 1: Halle #2\"\n"},
        {"ini",
         "; settings\n"
         "DebugMode = true\nqos = 2\ngrpc_urls = a:1,b:2\nfoo: bar\nplant = Werk 1: Halle #2\n\n"
         "[Broker]\nmqtt_host = broker.example\nmqtt_port = 8883\n\n[broker.extra]\ndeep = 1\n"}}},
  };
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    // The YAML run comes first because it yields both references for the formats: the number of
    // keys added and the decoded record.
    Dir yaml_dir;
    WriteFile(yaml_dir.File("yaml"), example.yaml);
    Loader& yaml = yaml_dir.NewLoader();
    ASSERT_TRUE(yaml.Read().ok());
    const int yaml_added = Complete(yaml);
    absl::StatusOr<MQTTConfig> want = yaml.Decode();
    ASSERT_TRUE(want.ok()) << want.status();

    for (const auto& [ext, text] : example.files) {
      SCOPED_TRACE(ext);
      Dir dir;
      WriteFile(dir.File(ext), text);
      Loader& first = dir.NewLoader();
      absl::Status read = first.Read();
      ASSERT_TRUE(read.ok()) << read;
      // The same count as for YAML shows that the format found the same keys present, whatever
      // their spelling or nesting.
      EXPECT_EQ(Complete(first), yaml_added);
      // Taken before the next loader exists, as the text to which the final rewrite is compared.
      const std::string completed = ReadFile(dir.File(ext));

      // A later start reads the completed file in its format: the same
      // record, nothing missing, nothing written.
      Loader& later = dir.NewLoader();
      read = later.Read();
      ASSERT_TRUE(read.ok()) << read << "\n" << completed;
      // Zero also means that Complete wrote nothing, since it writes only after adding a key.
      EXPECT_EQ(Complete(later), 0) << completed;
      absl::StatusOr<MQTTConfig> got = later.Decode();
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(RecordText(*got), RecordText(*want)) << completed;
      // Keys that belong to no field are lost on decoding, so they are checked on the loader. With
      // the empty file both sides are false; with the second example YAML and format must agree
      // that the key survived.
      EXPECT_TRUE(later.IsSet("broker.extra.deep") == yaml.IsSet("broker.extra.deep")) << completed;
      EXPECT_TRUE(later.IsSet("foo") == yaml.IsSet("foo")) << completed;

      // Written again, the file comes out the same.
      ASSERT_TRUE(later.Write().ok());
      // Writing what was just read must change nothing, otherwise the file would drift with each
      // rewrite.
      EXPECT_EQ(ReadFile(dir.File(ext)), completed);
    }
  }
}

// Values that need quoting or escaping in one format or another.
TEST(FileFormatsTest, ValuesComeBackAsTheyWere) {
  const std::vector<std::string> values = {
      "say \"hi\"",       "it's",       "a=b",           "# not a comment", "x #y",    "host: 1",  "key:value",
      "  blanks around ", "*/5 * * * * *", "grüße, 日本 ü", "back\\slash\\",   "two\nlines", "tab\there", "$HOME ${x} %{y}",
      "[section]",        "; semi",      "!bang",         "\"",              "",         "\\u0041",  "true",
      "8883",
  };
  for (const char* ext : kExtensions) {
    SCOPED_TRACE(ext);
    for (const std::string& value : values) {
      SCOPED_TRACE(value);
      Dir dir;
      // Each pair of format and value starts from its own empty file, so a failure cannot carry
      // over to the next pair.
      WriteFile(dir.File(ext), "");
      Loader& first = dir.NewLoader();
      ASSERT_TRUE(first.Read().ok());
      // The value is placed at the top level, inside a nested section, and in front of more text.
      // In the last place its final blank, quote or backslash is no longer at the end, which can
      // call for different escaping.
      first.Set("plant", value);
      first.Set("broker.mqtt_password", value);
      first.Set("data_topic_template", value + "/{category}");
      ASSERT_TRUE(first.Write().ok());
      // Kept only to show the file's text when a check below fails.
      const std::string written = ReadFile(dir.File(ext));

      Loader& later = dir.NewLoader();
      absl::Status read = later.Read();
      ASSERT_TRUE(read.ok()) << read << "\n" << written;
      absl::StatusOr<MQTTConfig> got = later.Decode();
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(got->Plant, value) << written;
      EXPECT_EQ(got->Broker.MQTT_PASSWORD, value) << written;
      EXPECT_EQ(got->DataTopicTemplate, value + "/{category}") << written;
    }
  }
}

TEST(FileFormatsTest, WrittenLayouts) {
  // The keys are out of order here, at the top and inside `broker`, while the expected texts are
  // sorted.
  const Map settings = {
      {"pullrate", "*/5 * * * * *"},
      {"broker", Map{{"mqtt_port", "8883"}, {"mqtt_host", "h"}}},
      {"debugmode", false},
      {"grpc_urls", List{"localhost:50100"}},
      {"qos", 1},
  };
  // The `broker` table comes last although it sorts first, because plain keys written after a
  // table header would belong to that table. The port was given as text and keeps its quotes,
  // while `qos` is a number and has none.
  EXPECT_EQ(*WriteToml(settings),
            "debugmode = false\ngrpc_urls = [\n\"localhost:50100\",\n]\npullrate = \"*/5 * * * * *\"\nqos = 1\n\n"
            "[broker]\nmqtt_host = \"h\"\nmqtt_port = \"8883\"\n\n");
  // The colon in the address is escaped, since a bare ':' can separate key from value in this
  // format.
  EXPECT_EQ(*WriteProperties(settings),
            "broker.mqtt_host=h\nbroker.mqtt_port=8883\ndebugmode=false\ngrpc_urls=localhost\\:50100\n"
            "pullrate=*/5 * * * * *\nqos=1\n");
  // HCL blocks end with a brace, so `broker` can stay in its sorted place ahead of the plain keys.
  EXPECT_EQ(*WriteHcl(settings),
            "broker {\n  mqtt_host = \"h\"\n  mqtt_port = \"8883\"\n}\ndebugmode = false\n"
            "grpc_urls = [\"localhost:50100\"]\npullrate = \"*/5 * * * * *\"\nqos = 1\n");
  // Only `pullrate` is quoted: its blanks and '*' are not plain characters, whereas the colon in
  // the address is.
  EXPECT_EQ(*WriteDotenv(settings),
            "broker.mqtt_host=h\nbroker.mqtt_port=8883\ndebugmode=false\ngrpc_urls=localhost:50100\n"
            "pullrate=\"*/5 * * * * *\"\nqos=1\n");
  // As in TOML, the section follows the plain keys, which it would otherwise swallow.
  EXPECT_EQ(*WriteIni(settings),
            "debugmode = false\ngrpc_urls = localhost:50100\npullrate = */5 * * * * *\nqos = 1\n\n"
            "[broker]\nmqtt_host = h\nmqtt_port = 8883\n");
}

// What a format cannot hold fails the write, and the file stays as it was.
TEST(FileFormatsTest, ValuesAFormatCannotHoldFailTheWrite) {
  // The list cases are ones that a comma-separated text cannot tell apart. {"a,b"} would come back
  // as two addresses, and a list of one empty text would come back as an empty list.
  const struct {
    const char* ext;
    const char* key;
    Value value;
    const char* want;
  } cases[] = {
      {"toml", "foo", List{1, Value()}, "While marshaling config: cannot write foo: TOML has no null"},
      {"hcl", "foo", Value(std::numeric_limits<double>::infinity()),
       "While marshaling config: cannot write foo: HCL has no NaN or infinity"},
      {"properties", "grpc_urls", List{"a,b"}, "While marshaling config: cannot write grpc_urls: a list item holds \",\""},
      {"dotenv", "grpc_urls", List{List{"a"}},
       "While marshaling config: cannot write grpc_urls: a list or mapping inside a list"},
      {"dotenv", "a b", "x", "While marshaling config: cannot write the key \"a b\" in a dotenv file"},
      {"ini", "grpc_urls", List{""}, "While marshaling config: cannot write grpc_urls: a list of one empty text"},
      {"ini", "plant", "bell\a", "While marshaling config: cannot write plant: a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    Dir dir;
    WriteFile(dir.File(c.ext), "");
    Loader& loader = dir.NewLoader();
    ASSERT_TRUE(loader.Read().ok());
    // Changes the loader's settings in memory; the refusal is expected only at the write that
    // follows.
    loader.Set(c.key, c.value);
    EXPECT_EQ(loader.Write().message(), c.want);
    // The file was empty before the write and must still be empty, so a failed write leaves no
    // partial text behind.
    EXPECT_EQ(ReadFile(dir.File(c.ext)), "");
  }
}

TEST(FileFormatsTest, SyntaxErrorsNameTheLine) {
  const struct {
    const char* ext;
    const char* text;
    const char* want;
  } cases[] = {
      {"toml", "a = 1\nb = [\n", "While parsing config: toml: line 2: "},
      {"toml", "a = 1\na = 2\n", "While parsing config: toml: line "},
      {"properties", "a=\\u12G4\n", "While parsing config: properties: line 1: malformed \\uxxxx encoding"},
      {"hcl", "a = 1\nb = two\n", "While parsing config: hcl: line 2: a value that is no number, text, true, false or null (texts need double quotes)"},
      {"hcl", "a = 1\na = 2\n", "While parsing config: hcl: line 2: key \"a\" already defined"},
      {"hcl", "a {\n b = 1\n", "While parsing config: hcl: line 3: missing '}'"},
      {"dotenv", "a=1\nsecret\n", "While parsing config: dotenv: line 2: no '=' after the key"},
      {"dotenv", "a=\"open\n", "While parsing config: dotenv: line 1: unterminated double quote"},
      {"ini", "[broker\n", "While parsing config: ini: line 1: no ']' after the section name"},
      {"ini", "a = 1\njust text\n", "While parsing config: ini: line 2: no '=' after the key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Dir dir;
    WriteFile(dir.File(c.ext), c.text);
    absl::Status read = dir.NewLoader().Read();
    EXPECT_THAT(std::string(read.message()), StartsWith(c.want));
    // Whatever follows the prefix, the message has to stay on one line.
    EXPECT_THAT(std::string(read.message()), ::testing::Not(HasSubstr("\n")));
  }
}

// Nesting is bounded as in the YAML readers: a file nested deeper than 500
// levels fails the read, naming its line, instead of overflowing the stack
// (a few tens of kilobytes of brackets did). 400 levels still read.
TEST(FileFormatsTest, NestingDeeperThanTheBoundFailsTheRead) {
  // Puts `depth` openings and as many closings around `inner`. With depth 2, "a = ", "[", "", "]"
  // it gives "a = [[]]" and a line break.
  const auto nested = [](int depth, const char* head, const char* open, const char* inner, const char* close) {
    std::string text = head;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text + "\n";
  };
  const struct {
    const char* ext;
    const char* head;
    const char* open;
    const char* inner;
    const char* close;
  } cases[] = {
      {"hcl", "", "a {", "", "}"},
      {"hcl", "a = ", "[", "", "]"},
      {"hcl", "a = ", "{ b = ", "1", " }"},
      {"hcl", "a", " b", " {", "}"},  // labels: one level each
      {"toml", "a = ", "[", "", "]"},
      {"toml", "a = ", "{ b = ", "1", " }"},
      {"toml", "", "a.", "b = 1", ""},      // dotted keys: one table each
      {"toml", "[", "a.", "b]\nx = 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.ext, " ", c.open));
    Dir dir;
    // Below the bound of 500, so this file has to read without an error.
    const int levels = 400;
    std::string text = nested(levels, c.head, c.open, c.inner, c.close);
    // Labels share a single block, so one pair of braces is needed instead of 400. Skipping the
    // "a" of the head and taking 800 characters gives the 400 two-character " b" labels, to which
    // " {}" is added.
    if (std::string_view(c.open) == " b") text = absl::StrCat(c.head, text.substr(1, 2 * levels), " {}\n");
    WriteFile(dir.File(c.ext), text);
    // Shows only the start of the text on failure, as the whole of it would flood the output.
    EXPECT_TRUE(dir.NewLoader().Read().ok()) << text.substr(0, 40);

    text = nested(100000, c.head, c.open, c.inner, c.close);
    // The same cut as above: 100000 labels of two characters each.
    if (std::string_view(c.open) == " b") text = absl::StrCat(c.head, text.substr(1, 200000), " {}\n");
    WriteFile(dir.File(c.ext), text);
    EXPECT_EQ(dir.NewLoader().Read().message(),
              absl::StrCat("While parsing config: ", c.ext, ": line 1: exceeded max depth of 500"));
  }
}

// A file named .json is read as the YAML it is, and so is a bare name.
TEST(FileFormatsTest, JsonAndTheBareNameStayYaml) {
  Dir dir;
  WriteFile(dir.File("json"), "{\"a\": 1}");
  Loader& loader = dir.NewLoader();
  // A JSON object is also a YAML flow mapping, so the YAML reader accepts it as it is.
  ASSERT_TRUE(loader.Read().ok());
  EXPECT_TRUE(loader.IsSet("a"));
}

// A JSON-named file that is completed is read again as YAML at the next
// start: characters that the YAML readers refuse in a file (DEL, the C1
// controls, U+FFFE, U+FFFF), or take as line breaks, are written escaped,
// so the completed file reads back to the same settings.
TEST(FileFormatsTest, CompletedJsonFileReadsBack) {
  Dir dir;
  // The special characters enter as JSON escapes, in a key as well as in values. The `plain` entry
  // mixes escaped letters with raw UTF-8 bytes to show which characters are left alone on writing.
  WriteFile(dir.File("json"),
            "{\"plant\": \"a\\u007fb\", \"gatewayuid\": \"\\u0080\\u0085\\u009f\", \"foo\": [\"\\ufffe\\uffff\"],"
            " \"k\\u007f\": \"\\u2028\\u2029\", \"plain\": \"\\u00e9\\u00a0\xF0\x9F\x98\x80\"}");
  Loader& loader = dir.NewLoader();
  ASSERT_TRUE(loader.Read().ok());
  // Saved before Complete adds anything, so it holds just the settings that came from the file.
  const Map settings = loader.AllSettings();
  // The number of defaults this file does not set. Adding or removing an entry in `configDefaults`
  // changes it.
  EXPECT_EQ(Complete(loader), 13);
  const std::string written = ReadFile(dir.File("json"));
  // Looks for the escapes as literal text in the file; the raw characters in their place would not
  // match.
  for (const char* escaped : {"a\\u007fb", "\\u0080\\u0085\\u009f", "\\ufffe\\uffff", "k\\u007f", "\\u2028\\u2029"}) {
    EXPECT_THAT(written, HasSubstr(escaped));
  }
  EXPECT_THAT(written, HasSubstr("\xC3\xA9\xC2\xA0\xF0\x9F\x98\x80"));  // other characters stay raw
  Loader& again = dir.NewLoader();
  ASSERT_TRUE(again.Read().ok());
  // Compares the original settings one by one, including the key with an escaped character; the
  // defaults added since are not looked at.
  for (const auto& [key, value] : settings) EXPECT_THAT(again.Get(key), ::testing::Optional(value)) << key;
}

}  // namespace
}  // namespace gateway::config
