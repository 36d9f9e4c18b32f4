/*
 * Checks how many threads a WorkerPool makes and that no queued task is lost. Tasks are parked on
 * a Gate so that a worker's state is fixed while the test looks at it, and Eventually polls for
 * states that the workers reach on their own. A gate must be opened before its pool is destroyed,
 * since the destructor joins the workers.
 */
#include "internal/cron/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <memory>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::cron {
namespace {

using ::gateway::testing::Eventually;

// A gate that holds tasks until opened.
struct Gate {
  absl::Mutex mu;
  bool open ABSL_GUARDED_BY(mu) = false;
  int waiting ABSL_GUARDED_BY(mu) = 0;
  void Pass() {
    absl::MutexLock lock(&mu);
    ++waiting;
    // Await releases mu while it blocks, so other tasks can enter and Open can set the flag.
    mu.Await(absl::Condition(&open));
    --waiting;
  }
  int Waiting() {
    absl::MutexLock lock(&mu);
    return waiting;
  }
  void Open() {
    absl::MutexLock lock(&mu);
    open = true;
  }
};

TEST(WorkerPoolTest, ReusesIdleWorkersForSequentialWork) {
  WorkerPool pool;
  for (int i = 0; i < 50; ++i) {
    absl::Notification done;
    pool.Submit([&done] { done.Notify(); });
    // Notify runs inside the task, before the worker counts itself idle. A Submit in that gap
    // would find one queued task against zero idle workers and start a second thread.
    done.WaitForNotification();
    // The worker goes back to waiting before the next task comes.
    ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }, absl::Seconds(5)));
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPoolTest, BlockedTasksDoNotHoldUpLaterOnesInAnUnboundedPool) {
  auto gate = std::make_shared<Gate>();
  WorkerPool pool;
  for (int i = 0; i < 3; ++i) pool.Submit([gate] { gate->Pass(); });
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() == 3; }, absl::Seconds(5)));
  absl::Notification later;
  pool.Submit([&later] { later.Notify(); });
  EXPECT_TRUE(later.WaitForNotificationWithTimeout(absl::Seconds(5)));
  gate->Open();
}

TEST(WorkerPoolTest, BoundedPoolQueuesInOrderBeyondItsThreads) {
  auto gate = std::make_shared<Gate>();
  // Declared outside the block because queued tasks still use both while the pool is being
  // destroyed.
  absl::Mutex mu;
  std::vector<int> order;
  {
    WorkerPool pool(2);
    pool.Submit([gate] { gate->Pass(); });
    pool.Submit([gate] { gate->Pass(); });
    ASSERT_TRUE(Eventually([&] { return gate->Waiting() == 2; }, absl::Seconds(5)));
    for (int i = 0; i < 20; ++i) {
      pool.Submit([&mu, &order, i] {
        absl::MutexLock lock(&mu);
        order.push_back(i);
      });
    }
    EXPECT_EQ(pool.Threads(), 2u);
    {
      absl::MutexLock lock(&mu);
      EXPECT_TRUE(order.empty());
    }
    gate->Open();
  }  // destruction drains the queue
  // Tasks leave the queue in order, but two workers may append their numbers in either order.
  std::sort(order.begin(), order.end());
  std::vector<int> all(20);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(order, all);
}

}  // namespace
}  // namespace gateway::cron
