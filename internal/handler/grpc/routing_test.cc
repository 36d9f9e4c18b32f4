/*
 * Tests the grouping of records and the building of topics with a publisher that captures
 * publications, so no broker is needed. The fixture installs its own configuration as the global
 * one and sends the global logger to a capture, which lets a test compare publications with log
 * lines. Both are process-wide, so TearDown has to undo them. The last test goes through the
 * placeholder rules with a table.
 */
#include "internal/handler/grpc/routing.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/grpc/test_fakes.h"
#include "internal/utils/logger/logger.h"

namespace gateway::buffer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The path is what tells records apart in the expected lists; the value is the same for all of
// them.
config::Data Record(std::string path, std::string category) {
  config::Data d;
  d.Path = std::move(path);
  d.Value = "1";
  d.Category = std::move(category);
  return d;
}

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.DataTopic = "data";
    config_.DataTopicTemplate = "plants/{plant}/{category}";
    config_.Plant = "P1";
    // The global points at the fixture's member, so a test can change the template or the plant
    // afterwards and the next call sees it.
    config::GlobalConfig = &config_;
    log_ = std::make_shared<LogCapture>();
    logger::Log.SetOutput(log_, false);
    // The line about each group is written at debug level, which the info level restored by
    // TearDown would filter out.
    logger::Log.SetLevel(logger::Level::kDebug);
  }
  void TearDown() override {
    // config_ dies with the fixture, so the global must not keep pointing at it.
    config::GlobalConfig = nullptr;
    logger::Log.SetOutput(std::make_shared<logger::FdWriter>(2), false);
    logger::Log.SetLevel(logger::Level::kInfo);
  }

  config::MQTTConfig config_;
  std::shared_ptr<LogCapture> log_;
  CapturingPublisher publisher_;
};

TEST_F(RoutingTest, OnePublicationPerCategoryInBatchOrder) {
  sendDataByCategory(publisher_, {Record("/a", "temp"), Record("/b", ""), Record("/c", "temp"),
                                  Record("/d", "press")});
  // The order of groups is left open here, while ElementsAre insists on batch order within a
  // group: /a before /c.
  EXPECT_THAT(publisher_.Published(),
              UnorderedElementsAre(Pair("plants/P1/temp", ElementsAre("/a", "/c")),
                                   Pair("plants/P1/default", ElementsAre("/b")),
                                   Pair("plants/P1/press", ElementsAre("/d"))));
  const std::vector<std::string> lines = log_->Lines();
  const std::vector<CapturingPublisher::Publication> published = publisher_.Published();
  // Both sizes are asserted before the loop uses one index for the two lists.
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(published.size(), 3u);
  // One debug line per group, in the order the groups were published.
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& [topic, paths] = published[i];
    EXPECT_THAT(lines[i], ::testing::HasSubstr("level=debug"));
    // The closing quote marks the end of the logged message, so a longer topic with the same
    // beginning would not match.
    EXPECT_THAT(lines[i], ::testing::HasSubstr("Sending " + std::to_string(paths.size()) +
                                               " items to topic: " + topic + "\""));
  }
}

TEST_F(RoutingTest, GroupKeys) {
  // An empty category joins the literal "default", which puts /a and /b together. Letter case and
  // a leading space are kept, so the other three records form three groups.
  sendDataByCategory(publisher_, {Record("/a", "default"), Record("/b", ""), Record("/c", "Temp"),
                                  Record("/d", "temp"), Record("/e", " temp")});
  EXPECT_THAT(publisher_.Published(),
              UnorderedElementsAre(Pair("plants/P1/default", ElementsAre("/a", "/b")),
                                   Pair("plants/P1/Temp", ElementsAre("/c")),
                                   Pair("plants/P1/temp", ElementsAre("/d")),
                                   Pair("plants/P1/ temp", ElementsAre("/e"))));
}

TEST_F(RoutingTest, TemplateWithoutPlaceholdersStillPublishesPerGroup) {
  config_.DataTopicTemplate = "all/data";
  sendDataByCategory(publisher_, {Record("/a", "x"), Record("/b", "y"), Record("/c", "x")});
  // Grouping goes by category, not by the finished topic, so x and y stay two publications even on
  // the same topic.
  EXPECT_THAT(publisher_.Published(), UnorderedElementsAre(Pair("all/data", ElementsAre("/a", "/c")),
                                                         Pair("all/data", ElementsAre("/b"))));
}

TEST_F(RoutingTest, EmptyBatchPublishesAndLogsNothing) {
  sendDataByCategory(publisher_, {});
  EXPECT_THAT(publisher_.Published(), IsEmpty());
  EXPECT_THAT(log_->Lines(), IsEmpty());
}

TEST_F(RoutingTest, BuildTopicFromTemplate) {
  // The category goes in before the plant. With plant "{category}" the template
  // "{plant}/{category}" becomes "{plant}/x" and then "{category}/x", while a "{plant}" inside a
  // category is still filled in. Replaced text is not scanned again in the same step:
  // "{categ{category}ory}" with an empty category ends as "{category}".
  const struct {
    const char* template_text;
    const char* category;
    const char* plant;
    const char* want;
  } cases[] = {
      {"plants/{plant}/{category}", "temp", "P1", "plants/P1/temp"},
      {"plants/{plant}/{category}", "a{plant}b", "P1", "plants/P1/aP1b"},
      {"plants/{plant}/{category}", "{category}", "P1", "plants/P1/{category}"},
      {"{plant}/{category}", "x", "{category}", "{category}/x"},
      {"plants/{plant}/{category}", "line/1", "P1", "plants/P1/line/1"},
      {"plants/{plant}/{category}", "temp", "", "plants//temp"},
      {"{plant}{category}", "temp", "", "temp"},
      {"{category}-{category}/{plant}{plant}", "t", "p", "t-t/pp"},
      {"{{category}}/{Category}/{plant", "t", "p", "{t}/{Category}/{plant"},
      {"{categ{category}ory}", "", "p", "{category}"},
      {"fixed/topic", "temp", "P1", "fixed/topic"},
      {"", "temp", "P1", ""},
  };
  for (const auto& c : cases) {
    config_.Plant = c.plant;
    EXPECT_EQ(buildTopicFromTemplate(c.template_text, c.category), c.want)
        << c.template_text << " / " << c.category << " / " << c.plant;
  }
}

}  // namespace
}  // namespace gateway::buffer
