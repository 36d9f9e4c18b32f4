/*
 * Runs an io_context on its own thread and lets other threads queue work on it; the process-wide
 * loop and time source are built on first use.
 */
#include "internal/loop/loop.h"

#include <future>

namespace gateway::loop {

// Without the guard, run() would return as soon as nothing was queued.
Loop::Loop() : work_(boost::asio::make_work_guard(context_)) {
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    context_.run();
  });
  // Waits until thread_id_ is set, which InLoopThread compares against.
  started.get_future().wait();
}

Loop::~Loop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void Loop::RunAndWait(std::function<void()> fn) {
  std::promise<void> done;
  Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

Loop& ProcessLoop() {
  static Loop* loop = new Loop();  // never destroyed: threads may still post at exit
  return *loop;
}

TimeSource& ProcessTime() {
  static TimeSource* const time = AsioTimeSource(ProcessLoop().Context()).release();
  return *time;
}

}  // namespace gateway::loop
