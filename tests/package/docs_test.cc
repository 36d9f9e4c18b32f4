// README and the manual page describe the same configuration: the keys of
// README's configuration table and of the manual page's are the same, in
// the same order.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway {
namespace {

using ::gateway::testing::ReadFile;
using ::gateway::testing::SourcePath;

// "| `broker` → `mqtt_host` | ..." gives "broker.mqtt_host".
std::vector<std::string> ReadmeKeys(const std::string& text) {
  // The arrow group is optional, so one pattern takes both top-level and nested keys; the table's
  // header and dash rows lack the backtick and don't match.
  static const std::regex kRow("^\\| `([a-z_]+)`(?: → `([a-z_]+)`)? \\|");
  std::vector<std::string> keys;
  std::istringstream in(text);
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    // A deeper heading such as "### TLS" has '#' where the prefix has its space, so it leaves the
    // section open; the next "## " heading closes it.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Configuration";
    std::smatch m;
    if (in_section && std::regex_search(line, m, kRow)) {
      keys.push_back(m[2].matched ? m[1].str() + "." + m[2].str() : m[1].str());
    }
  }
  return keys;
}

// "|  broker: mqtt\_host" gives "broker.mqtt_host".
std::vector<std::string> ManualKeys(const std::string& text) {
  static const std::regex kRow("^\\|  ([a-z_]+)(?:: ([a-z_]+))?$");
  std::vector<std::string> keys;
  std::istringstream in(text);
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) == 0) in_section = line == "# CONFIGURATION";
    // Unescape before matching: the key pattern admits no backslash, so "mqtt\_host" would
    // otherwise be dropped silently.
    line = absl::StrReplaceAll(line, {{"\\_", "_"}});
    std::smatch m;
    if (in_section && std::regex_match(line, m, kRow)) {
      keys.push_back(m[2].matched ? m[1].str() + "." + m[2].str() : m[1].str());
    }
  }
  return keys;
}

TEST(DocsTest, ReadmeAndManualPageListTheSameKeys) {
  const std::vector<std::string> readme = ReadmeKeys(ReadFile(SourcePath("README.md")));
  const std::vector<std::string> manual = ManualKeys(ReadFile(SourcePath("packaging/tarvo-gateway-mqtt.8.scd")));
  // One nested and one top-level key, so both forms of row are known to be parsed.
  EXPECT_THAT(readme, ::testing::Contains("broker.mqtt_key_file"));
  EXPECT_THAT(readme, ::testing::Contains("status_topic"));
  // Without a minimum, two empty lists would compare equal below.
  EXPECT_GE(readme.size(), 22u);
  // Vector equality also catches reordered or repeated keys.
  EXPECT_EQ(readme, manual);
}

}  // namespace
}  // namespace gateway
