// The real daemon with a broker and the buffer simulator on loopback: once
// it is pulling, a write of its configuration file ends it with status 1,
// and a change of time stamps does not.
#include <stdio.h>
#include <utime.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

namespace gateway {
namespace {

using testing::Eventually;
using testing::Mosquitto;
using testing::Subprocess;
using testing::TempDir;

// Upper limit for a single wait, not a fixed pause: the waits that use it return as soon as their
// text appears or the process ends.
constexpr absl::Duration kTimeout = absl::Seconds(15);

// Members are destroyed in reverse order of declaration, so the daemon is killed first, then the
// simulator, and only then are the directories the daemon was given removed.
class DaemonWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    const int buffer_port = testing::FreePort();
    sim_ = std::make_unique<Subprocess>(std::vector<std::string>{
        testing::BinaryPath("tools/buffer-sim/buffer-sim"), "--listen",
        absl::StrCat("127.0.0.1:", buffer_port), "--records", "3"});
    // The simulator prints this line after its server has started, so the daemon launched below
    // finds the port already accepting calls.
    ASSERT_TRUE(sim_->WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true))
        << sim_->Stdout() << sim_->Stderr();

    // The file has to be complete before the daemon starts, because a write once the watch is in
    // place would end the daemon during set-up.
    testing::WriteFile(
        Config(),
        absl::StrCat("broker_url: tcp://127.0.0.1:", broker_.tcp_port(), "\n",
                     "grpc_urls:\n- 127.0.0.1:", buffer_port, "\n",
                     "datatopic: tarvo/data\n"
                     "pullrate: '*/1 * * * * *'\n"
                     "plant: Test\n"
                     "gatewayuid: watch-test\n"
                     "alarmtopic: tarvo/alarms\n"
                     "debugmode: false\n"
                     "includemongoid: false\n"
                     "includepath: true\n"
                     "includetimestamp: true\n"
                     "broker:\n  mqtt_protocol: tcp\n  mqtt_host: 127.0.0.1\n"
                     "  mqtt_port: \"", broker_.tcp_port(), "\"\n"
                     "  mqtt_user: test\n  mqtt_password: \"\"\n"));
    daemon_ = std::make_unique<Subprocess>(
        std::vector<std::string>{testing::BinaryPath("tarvo-gateway-mqtt")},
        std::map<std::string, std::string>{{"TARVO_GATEWAY_CONFIG_DIR", etc_.path()},
                                           {"TARVO_GATEWAY_LOG_DIR", log_.path()},
                                           {"SENTRY_DSN", ""}});
    ASSERT_TRUE(daemon_->WaitForOutput("Start pulling data: ", kTimeout)) << daemon_->Stderr();
  }

  std::string Config() const { return etc_.File("mqttConfig.yaml"); }

  Mosquitto broker_;
  TempDir etc_;
  TempDir log_;
  std::unique_ptr<Subprocess> sim_;
  std::unique_ptr<Subprocess> daemon_;
};

TEST_F(DaemonWatchTest, TouchingLeavesItRunningWritingEndsItWithStatusOne) {
  ASSERT_EQ(utime(Config().c_str(), nullptr), 0);
  // Eventually returns true as soon as the daemon has ended, so false means it stayed up for the
  // whole second.
  EXPECT_FALSE(Eventually([&] { return !daemon_->Running(); }, absl::Seconds(1)))
      << daemon_->Stderr();

  FILE* f = fopen(Config().c_str(), "a");
  ASSERT_NE(f, nullptr);
  fputs("qos: 1\n", f);
  // The added line may sit in the stdio buffer until fclose flushes it, so the wait has to come
  // after this call.
  fclose(f);
  // Wait gives -1 on timeout and 128+signal for a killed process, so 1 can only be the daemon's
  // own exit status.
  EXPECT_EQ(daemon_->Wait(kTimeout), 1) << daemon_->Stderr();
  EXPECT_NE(daemon_->Stderr().find("Config changed, restarting"), std::string::npos)
      << daemon_->Stderr();
}

}  // namespace
}  // namespace gateway
