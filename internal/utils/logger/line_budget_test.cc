/*
 * Checks the cap, the summary lines and the counting under threads. Each test gives a local Logger
 * a capturing writer and lets the budget die in an inner block, because the summary appears only
 * on destruction and must be there before the text is examined.
 */
#include "internal/utils/logger/line_budget.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace gateway::logger {
namespace {

// Joins everything written into one string, so the tests can search across lines.
class CaptureWriter : public Writer {
 public:
  absl::Status Write(std::string_view bytes) override {
    text += bytes;
    return absl::OkStatus();
  }
  std::string text;
};

TEST(LineBudgetTest, CutsEachKindOnItsOwnAndSummarisesAtTheEnd) {
  Logger log;
  auto out = std::make_shared<CaptureWriter>();
  log.SetOutput(out, false);
  int written_a = 0, written_b = 0;
  {
    LineBudget budget(3, &log);
    // Ten tries against a cap of 3: three return true, and the other seven become the "7 more
    // lines" of the summary. "Error B" stays at 2, under the cap, and so gets no summary.
    for (int i = 0; i < 10; ++i) written_a += budget.Take("Error A") ? 1 : 0;
    for (int i = 0; i < 2; ++i) written_b += budget.Take("Error B") ? 1 : 0;
    EXPECT_EQ(out->text, "");
  }
  EXPECT_EQ(written_a, 3);
  EXPECT_EQ(written_b, 2);
  EXPECT_NE(out->text.find("level=error msg=\"7 more lines like \\\"Error A...\\\" were not logged\""),
            std::string::npos)
      << out->text;
  EXPECT_EQ(out->text.find("Error B"), std::string::npos) << out->text;
}

TEST(LineBudgetTest, LinesOfEveryLevelAreCutAndSummarisedAtTheirLevel) {
  Logger log;
  auto out = std::make_shared<CaptureWriter>();
  log.SetOutput(out, false);
  log.SetLevel(Level::kInfo);
  int published = 0;
  {
    LineBudget budget(2, &log);
    for (int i = 0; i < 5; ++i) published += budget.Take("Published ", Level::kInfo) ? 1 : 0;
    // Three of these five are over the cap too, but the destructor skips a kind whose level the
    // logger has not enabled.
    for (int i = 0; i < 5; ++i) budget.Take("Sample message: ", Level::kDebug);  // below the level
  }
  EXPECT_EQ(published, 2);
  EXPECT_NE(out->text.find("level=info msg=\"3 more lines like \\\"Published ...\\\" were not logged\""),
            std::string::npos)
      << out->text;
  EXPECT_EQ(out->text.find("Sample"), std::string::npos) << out->text;
}

TEST(LineBudgetTest, CountsExactlyUnderConcurrentUse) {
  Logger log;
  auto out = std::make_shared<CaptureWriter>();
  log.SetOutput(out, false);
  std::atomic<int> written{0};
  {
    auto budget = std::make_shared<LineBudget>(100, &log);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread holds its own reference to the budget; the block's end drops the last one,
      // after the joins. Of 4 * 1000 calls 100 return true, which leaves 3900 for the summary.
      threads.emplace_back([budget, &written] {
        for (int i = 0; i < 1000; ++i) written += budget->Take("Error publishing") ? 1 : 0;
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(written.load(), 100);
  EXPECT_NE(out->text.find("3900 more lines like"), std::string::npos) << out->text;
}

}  // namespace
}  // namespace gateway::logger
