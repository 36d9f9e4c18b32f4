#include "internal/loop/time_source.h"

#include <boost/asio/steady_timer.hpp>

namespace gateway::loop {
namespace {

class AsioTimer : public Timer {
 public:
  explicit AsioTimer(boost::asio::io_context& io) : timer_(io) {}
  ~AsioTimer() override {
    *alive_ = false;
    Cancel();
  }

  void Start(Clock::duration after, std::function<void()> fired) override {
    // A generation per start, so that a wait cancelled after it completed
    // (its handler already queued) is told from the current one.
    const uint64_t generation = ++generation_;
    timer_.expires_after(after);
    timer_.async_wait([this, generation, alive = alive_, fired = std::move(fired)](
                          const boost::system::error_code& ec) {
      if (ec || !*alive || generation != generation_) return;
      fired();
    });
  }

  void Cancel() override {
    ++generation_;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  uint64_t generation_ = 0;
  // Handlers may run after the timer is gone (cancelled ones still run).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AsioTime : public TimeSource {
 public:
  explicit AsioTime(boost::asio::io_context& io) : io_(io) {}
  Clock::time_point Now() override { return Clock::now(); }
  std::unique_ptr<Timer> NewTimer() override { return std::make_unique<AsioTimer>(io_); }

 private:
  boost::asio::io_context& io_;
};

}  // namespace

std::unique_ptr<TimeSource> AsioTimeSource(boost::asio::io_context& io) { return std::make_unique<AsioTime>(io); }

}  // namespace gateway::loop
