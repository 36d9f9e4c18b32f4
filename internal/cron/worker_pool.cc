#include "internal/cron/worker_pool.h"

#include <system_error>
#include <utility>

namespace gateway::cron {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::Threads() {
  absl::MutexLock lock(&mu_);
  return threads_.size();
}

size_t WorkerPool::Idle() {
  absl::MutexLock lock(&mu_);
  return idle_;
}

void WorkerPool::Submit(Task task) {
  {
    absl::MutexLock lock(&mu_);
    // Each idle worker takes exactly one queued task, so a worker is needed
    // only when the queue outgrows the idle ones.
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_ || threads_.size() >= max_threads_) return;
    try {
      threads_.emplace_back([this] { Work(); });
      return;
    } catch (const std::system_error&) {
      if (!threads_.empty()) return;  // an existing worker will get to it
      task = std::move(queue_.back());
      queue_.pop_back();
    }
  }
  task();
}

void WorkerPool::Work() {
  absl::MutexLock lock(&mu_);
  const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty() || stopping_; };
  for (;;) {
    ++idle_;
    mu_.Await(absl::Condition(&ready));
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to do
    Task task = std::move(queue_.front());
    queue_.pop_front();
    mu_.Unlock();
    task();
    task = nullptr;  // whatever the task holds is released outside the lock
    mu_.Lock();
  }
}

}  // namespace gateway::cron
