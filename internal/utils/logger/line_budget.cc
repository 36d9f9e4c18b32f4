/*
 * Counts lines per pair of name and level under a mutex; Take keeps counting past the cap, so that
 * the destructor can report the surplus.
 */
#include "internal/utils/logger/line_budget.h"

namespace gateway::logger {

bool LineBudget::Take(std::string_view kind, Level level) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Kind& k : kinds_) {
    if (k.name == kind && k.level == level) return ++k.taken <= per_kind_;
  }
  kinds_.push_back(Kind{std::string(kind), level, 1});
  return 1 <= per_kind_;
}

LineBudget::~LineBudget() {
  // Reads without the lock, so no Take may still be running when destruction starts.
  for (const Kind& k : kinds_) {
    if (k.taken > per_kind_ && log_->Enabled(k.level)) {
      log_->Write(k.level, Sprintf("%d more lines like \"%s...\" were not logged", k.taken - per_kind_, k.name));
    }
  }
}

}  // namespace gateway::logger
