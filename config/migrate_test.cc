/*
 * Tests the key renaming twice: on mappings in memory, through a table of cases, and on files in a
 * temporary directory, where the bytes and permissions afterwards are compared. The file test runs
 * its steps on one path in order: no file, a file that needs nothing, then one with a legacy key.
 */
#include "config/migrate.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::config {
namespace {

using ::gateway::testing::ReadFile;
using ::gateway::testing::TempDir;
using ::gateway::testing::WriteFile;

// Turns the result into strings because configKeyMigration has no equality operator to compare
// with.
std::vector<std::string> Legacy(const std::vector<configKeyMigration>& applied) {
  std::vector<std::string> out;
  for (const auto& m : applied) out.push_back(m.LegacyKey + ">" + m.TargetKey);
  return out;
}

// Tells a missing key (nullptr) from one that holds null. The pointer is into the map and is good
// only until the map changes.
const Value* Find(const Map& map, const std::string& key) {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

TEST(MigrateLegacyKeysTest, MovesLegacyAddressesToTheCurrentKey) {
  const struct {
    const char* name;
    Map settings;
    std::vector<std::string> applied;
    Value grpc_urls;  // null: key absent
  } cases[] = {
      {"one legacy key", {{"url_grpc", "host:1"}}, {"url_grpc>grpc_urls"}, "host:1"},
      {"both, the first wins",
       {{"urls_grpc", List{"b:2"}}, {"url_grpc", "a:1"}},
       {"url_grpc>grpc_urls", "urls_grpc>grpc_urls"},
       "a:1"},
      {"beside the current key", {{"grpc_urls", List{"c:3"}}, {"urls_grpc", "b:2"}}, {"urls_grpc>grpc_urls"}, List{"c:3"}},
      {"letter case matters", {{"URL_GRPC", "x"}}, {}, Value()},
      {"nothing to do", {{"grpc_urls", "c:3"}}, {}, "c:3"},
  };
  for (const auto& c : cases) {
    // A copy, since the cases are const and the migration changes its argument.
    Map settings = c.settings;
    EXPECT_EQ(Legacy(MigrateLegacyKeys(settings)), c.applied) << c.name;
    EXPECT_EQ(Find(settings, "url_grpc"), nullptr) << c.name;
    EXPECT_EQ(Find(settings, "urls_grpc"), nullptr) << c.name;
    const Value* urls = Find(settings, "grpc_urls");
    if (c.grpc_urls.is_null()) {
      EXPECT_EQ(urls, nullptr) << c.name;
    } else {
      ASSERT_NE(urls, nullptr) << c.name;
      EXPECT_EQ(*urls, c.grpc_urls) << c.name;
    }
  }

  // A null legacy value is present, and moves over as it is.
  Map settings = {{"url_grpc", Value()}};
  EXPECT_EQ(Legacy(MigrateLegacyKeys(settings)), std::vector<std::string>{"url_grpc>grpc_urls"});
  EXPECT_EQ(settings, (Map{{"grpc_urls", Value()}}));
}

TEST(MigrateConfigTest, RewritesOnlyFilesWithLegacyKeys) {
  TempDir dir;
  const std::string path = dir.File("mqttConfig.yaml");

  migrateConfig(path);  // no file: nothing happens
  EXPECT_FALSE(std::filesystem::exists(path));

  // The comment and the spelling yes would both be lost in a rewrite, so they show that the file
  // was left alone.
  const std::string current = "# kept\ngrpc_urls: \"a:1\"\ndebugmode: yes\n";
  WriteFile(path, current);
  migrateConfig(path);
  EXPECT_EQ(ReadFile(path), current);

  WriteFile(path, "# dropped\ndebugmode: yes\nurl_grpc: host:1\n");
  ::chmod(path.c_str(), 0640);
  migrateConfig(path);
  // yes has become true and the comment is gone: the file was parsed and encoded anew.
  EXPECT_EQ(ReadFile(path), "debugmode: true\ngrpc_urls: host:1\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640);  // an existing file keeps its permissions
}

}  // namespace
}  // namespace gateway::config
