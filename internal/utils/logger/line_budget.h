// A cap on repeated lines within one unit of work (one pull run and the
// publications it started), at every level.
//
//   auto budget = std::make_shared<LineBudget>();
//   if (budget->Take("Error publishing data to MQTT")) Log.Errorf(...);
//   if (budget->Take("Published ", Level::kInfo)) Log.Infof(...);
//   ...
//   // when the last holder lets go: one summary line per kind that was cut
//
// A single hostile reply can make thousands of groups fail, or succeed, the
// same way; one line each would flush the whole kept log history. So only
// the first `per_kind` lines of each kind are written; the rest are counted
// and, when the budget is destroyed, reported in one line per kind at the
// kind's level: "<n> more lines like \"<kind>...\" were not logged".
//
// Thread safety: Take may be called from any number of threads at once.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_LINE_BUDGET_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_LINE_BUDGET_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "internal/utils/logger/logger.h"

namespace gateway::logger {

class LineBudget {
 public:
  static constexpr int kDefaultPerKind = 100;

  explicit LineBudget(int per_kind = kDefaultPerKind, Logger* log = &Log) : per_kind_(per_kind), log_(log) {}
  ~LineBudget();
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // True while lines of `kind` (a fixed message prefix, logged at `level`)
  // may still be written; false once `per_kind` were, counting the line as
  // left out.
  bool Take(std::string_view kind, Level level = Level::kError);

 private:
  struct Kind {
    std::string name;
    Level level;
    int64_t taken = 0;
  };
  const int per_kind_;
  Logger* const log_;
  std::mutex mu_;
  std::vector<Kind> kinds_ ABSL_GUARDED_BY(mu_);
};

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_LINE_BUDGET_H_
