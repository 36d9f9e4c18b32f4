#include "internal/cron/scheduler.h"

#include <memory>
#include <utility>

namespace gateway::cron {
namespace {

class SystemClock : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
  void WaitUntil(absl::Mutex& mu, const absl::Condition& wake, absl::Time deadline) override {
    if (deadline == absl::InfiniteFuture()) {
      mu.Await(wake);
    } else {
      mu.AwaitWithDeadline(wake, deadline);
    }
  }
};

}  // namespace

Clock& RealClock() {
  static Clock* const clock = new SystemClock();
  return *clock;
}

Scheduler::Scheduler(Clock* clock) : clock_(clock) {}

Scheduler::~Scheduler() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  if (loop_.joinable()) loop_.join();
}

absl::StatusOr<int> Scheduler::AddJob(std::string_view expr, Job job) {
  absl::StatusOr<Schedule> schedule = Parse(expr);
  if (!schedule.ok()) return schedule.status();
  absl::MutexLock lock(&mu_);
  Entry entry{++last_id_, *std::move(schedule), std::make_shared<const Job>(std::move(job)), std::nullopt};
  if (running_) {
    entry.next = Next(entry.schedule, clock_->Now());
    changed_ = true;
  }
  entries_.push_back(std::move(entry));
  return last_id_;
}

void Scheduler::SetHeartbeat(absl::Duration every, std::function<void()> beat) {
  absl::MutexLock lock(&mu_);
  beat_every_ = every > absl::ZeroDuration() ? every : absl::InfiniteDuration();
  beat_ = std::move(beat);
}

void Scheduler::Start() {
  absl::MutexLock lock(&mu_);
  if (running_) return;
  running_ = true;
  const absl::Time now = clock_->Now();
  for (Entry& e : entries_) e.next = Next(e.schedule, now);
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Loop() {
  absl::MutexLock lock(&mu_);
  const auto wake = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_ || changed_; };
  absl::Time next_beat = absl::InfiniteFuture();
  if (beat_) {
    beat_();
    next_beat = clock_->Now() + beat_every_;
  }
  while (!stopping_) {
    absl::Time deadline = next_beat;
    for (const Entry& e : entries_) {
      if (e.next && *e.next < deadline) deadline = *e.next;
    }
    changed_ = false;
    clock_->WaitUntil(mu_, absl::Condition(&wake), deadline);
    if (stopping_) break;
    const absl::Time now = clock_->Now();
    if (now >= next_beat) {
      beat_();
      next_beat = now + beat_every_;
    }
    for (Entry& e : entries_) {
      if (!e.next || *e.next > now) continue;
      runs_.Submit([job = e.job] { (*job)(); });
      e.next = Next(e.schedule, now);
    }
  }
}

}  // namespace gateway::cron
