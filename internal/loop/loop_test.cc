/*
 * Checks on a private Loop that posted work and timer handlers run on its thread.
 */
#include "internal/loop/loop.h"

#include <chrono>
#include <future>

#include <boost/asio/steady_timer.hpp>

#include "gtest/gtest.h"

namespace gateway::loop {
namespace {

TEST(LoopTest, PostedWorkAndTimersRunOnTheLoopThread) {
  Loop loop;
  EXPECT_FALSE(loop.InLoopThread());
  std::promise<bool> posted;
  loop.Post([&] { posted.set_value(loop.InLoopThread()); });
  EXPECT_TRUE(posted.get_future().get());

  std::promise<bool> fired;
  boost::asio::steady_timer timer(loop.Context());
  // RunAndWait arms the timer on the loop thread and returns before it fires; the `fired` future
  // then waits for the handler.
  loop.RunAndWait([&] {
    timer.expires_after(std::chrono::milliseconds(10));
    timer.async_wait([&](const boost::system::error_code& ec) { fired.set_value(!ec && loop.InLoopThread()); });
  });
  EXPECT_TRUE(fired.get_future().get());
}

}  // namespace
}  // namespace gateway::loop
