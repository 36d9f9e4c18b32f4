#include "internal/utils/logger/line_budget.h"

namespace gateway::logger {

bool LineBudget::Take(std::string_view kind) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Kind& k : kinds_) {
    if (k.name == kind) return ++k.taken <= per_kind_;
  }
  kinds_.push_back(Kind{std::string(kind), 1});
  return 1 <= per_kind_;
}

LineBudget::~LineBudget() {
  for (const Kind& k : kinds_) {
    if (k.taken > per_kind_) {
      log_->Errorf("%d more lines like \"%s...\" were not logged", k.taken - per_kind_, k.name);
    }
  }
}

}  // namespace gateway::logger
