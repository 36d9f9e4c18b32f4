// The daemon's one event loop: a Boost.Asio io_context run by one thread
// for the life of the process. Sockets, their timers and the state of the
// broker session and the buffer channel belong to it and are touched only
// on its thread; other threads hand work in with Post.
//
//   loop::Loop& loop = loop::ProcessLoop();   // started on first use
//   loop.Post([] { ... runs on the loop thread ... });
//   boost::asio::steady_timer timer(loop.Context());
//
// Work on the loop must not block: no disk I/O, no blocking name lookup
// (Asio's resolver runs getaddrinfo on a private thread of its own), no CPU
// work longer than a few milliseconds.
//
// Thread safety: Post, Context and InLoopThread may be called from any
// thread. The loop is never stopped; ProcessLoop's loop is never destroyed.
#ifndef GATEWAY_INTERNAL_LOOP_LOOP_H_
#define GATEWAY_INTERNAL_LOOP_LOOP_H_

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "internal/loop/time_source.h"

namespace gateway::loop {

class Loop {
 public:
  // Starts the thread that runs the loop. The thread lives until the
  // destructor, which stops the loop and joins it (tests only; the
  // process's loop is never destroyed).
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& Context() { return context_; }

  template <typename F>
  void Post(F&& fn) {
    boost::asio::post(context_, std::forward<F>(fn));
  }

  // Runs `fn` on the loop thread and waits for it to return. Must not be
  // called on the loop thread.
  void RunAndWait(std::function<void()> fn);

  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

// The process's loop, made and started on the first call.
Loop& ProcessLoop();

// The time source of ProcessLoop's timers, shared by everything on it;
// never destroyed.
TimeSource& ProcessTime();

}  // namespace gateway::loop

#endif  // GATEWAY_INTERNAL_LOOP_LOOP_H_
