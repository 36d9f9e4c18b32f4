// Threads that are kept and reused for short-lived work.
//
//   WorkerPool pool(/*max_threads=*/8);
//   pool.Submit([] { PublishOneBatch(); });   // returns at once
//
// A task goes to an idle worker; when none is idle and fewer than
// `max_threads` exist, a new worker is started for it; otherwise it waits
// in a first-in, first-out queue for the next worker to become free. Workers
// are never ended, so once the pool has grown to the work's usual
// concurrency no thread is created any more: a pull or a publication costs a
// wake-up, not a clone.
//
// Tasks may block (a buffer call without deadline, a publication's wait);
// the pool only bounds how many run at once. A thread that cannot be made
// (resources exhausted) leaves the task queued for an existing worker, or,
// in an empty pool, runs it on the caller's thread so it is not lost.
//
// Thread safety: Submit may be called from any thread, also from a task.
// The pool must outlive every task; the daemon's pools live as long as the
// process (destruction waits for the queue to drain and joins the workers).
#ifndef GATEWAY_INTERNAL_CRON_WORKER_POOL_H_
#define GATEWAY_INTERNAL_CRON_WORKER_POOL_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace gateway::cron {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit WorkerPool(size_t max_threads = kUnbounded) : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);

  // For tests and benchmarks: workers started so far, and those waiting.
  size_t Threads();
  size_t Idle();

 private:
  void Work();

  const size_t max_threads_;
  absl::Mutex mu_;
  std::deque<Task> queue_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace gateway::cron

#endif  // GATEWAY_INTERNAL_CRON_WORKER_POOL_H_
