// A TimeSource for tests: time stands still until Advance moves it, and
// timers that fall due on the way fire in order of their due time, on the
// thread that calls Advance.
//
//   FakeTimeSource time;
//   auto timer = time.NewTimer();
//   timer->Start(std::chrono::seconds(5), [] { ... });
//   time.Advance(std::chrono::seconds(5));   // fires it
#ifndef GATEWAY_INTERNAL_LOOP_FAKE_TIME_SOURCE_H_
#define GATEWAY_INTERNAL_LOOP_FAKE_TIME_SOURCE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "internal/loop/time_source.h"

namespace gateway::loop {

class FakeTimeSource : public TimeSource {
 public:
  Clock::time_point Now() override { return now_; }

  std::unique_ptr<Timer> NewTimer() override { return std::make_unique<FakeTimer>(this, next_timer_id_++); }

  // Moves time forward by `by`, firing every timer due on the way (also
  // those that fired timers start), each at its due time.
  void Advance(Clock::duration by) {
    const Clock::time_point end = now_ + by;
    while (!due_.empty() && due_.begin()->first.first <= end) {
      auto it = due_.begin();
      now_ = it->first.first;
      std::function<void()> fired = std::move(it->second);
      due_.erase(it);
      fired();
    }
    now_ = end;
  }

  // When the next timer falls due, if any.
  bool NextDue(Clock::time_point* at) const {
    if (due_.empty()) return false;
    *at = due_.begin()->first.first;
    return true;
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;  // due time, start order

  class FakeTimer : public Timer {
   public:
    FakeTimer(FakeTimeSource* source, uint64_t id) : source_(source), id_(id) {}
    ~FakeTimer() override { Cancel(); }
    void Start(Clock::duration after, std::function<void()> fired) override {
      Cancel();
      key_ = {source_->now_ + after, source_->next_start_++};
      source_->due_.emplace(key_, std::move(fired));
      armed_ = true;
    }
    void Cancel() override {
      if (armed_) source_->due_.erase(key_);
      armed_ = false;
    }

   private:
    friend class FakeTimeSource;
    FakeTimeSource* source_;
    uint64_t id_;
    Key key_{};
    bool armed_ = false;
  };

  Clock::time_point now_{};
  uint64_t next_timer_id_ = 0;
  uint64_t next_start_ = 0;
  std::map<Key, std::function<void()>> due_;
};

}  // namespace gateway::loop

#endif  // GATEWAY_INTERNAL_LOOP_FAKE_TIME_SOURCE_H_
